// A user-supplied regular expression tested against node names, with
// bounded work per name: the backtracking matcher first, the automaton
// matcher (which does not backtrack) for the names where it gives up, and an
// error for a name that neither decides within its bounds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/error.h"

namespace mivora {

struct Pcre2Deleter {
    void operator()(pcre2_code* p) const noexcept { pcre2_code_free(p); }
    void operator()(pcre2_match_context* p) const noexcept { pcre2_match_context_free(p); }
    void operator()(pcre2_match_data* p) const noexcept { pcre2_match_data_free(p); }
    void operator()(pcre2_jit_stack* p) const noexcept { pcre2_jit_stack_free(p); }
};

struct NamePattern {
    std::unique_ptr<pcre2_code, Pcre2Deleter> code;
    std::unique_ptr<pcre2_match_context, Pcre2Deleter> context;      // backtracking matcher
    std::unique_ptr<pcre2_jit_stack, Pcre2Deleter> jit_stack;        // absent without JIT
    std::unique_ptr<pcre2_match_context, Pcre2Deleter> dfa_context;  // automaton matcher
    std::unique_ptr<pcre2_match_data, Pcre2Deleter> match_data;
    std::vector<int> dfa_workspace;  // grown when a name needs more
    // Whether the automaton matcher's nested runs answer as the backtracking
    // matcher would: true when the pattern can hold lookarounds only.
    bool nested_runs_exact = false;
};

// The error of a name that neither matcher decides within its bounds.
inline constexpr std::string_view kPatternTooComplex = "name pattern too complex";

// Bounds of the backtracking matcher (JIT or interpreter) per name. Its match
// limit counts afresh at each start position, so it shrinks as names grow:
// kBacktrackWork / (length + 1) per position, kBacktrackMatchLimit at most
// (names of up to a thousand bytes), which an honest pattern stays far below.
// The JIT counts in coarser steps, each of which may scan the rest of the
// name: the same shrinking bounds it. (A repeat that scans to the end of the
// name from every start position is not counted at all: the square of the
// length is the cost of such a pattern on one name.)
inline constexpr std::uint32_t kBacktrackMatchLimit = 100'000;
inline constexpr std::uint64_t kBacktrackWork = 100'000'000;
inline constexpr std::uint32_t kPatternDepthLimit = 5'000;
inline constexpr std::uint32_t kPatternHeapLimitKib = 20 * 1024;
inline constexpr std::size_t kJitStackStart = 32 * 1024;
inline constexpr std::size_t kJitStackMax = 1024 * 1024;

// Bounds of the automaton matcher per name. It follows every path at once:
// one run per start position (and one per lookaround, atomic group or
// recursion it enters), each step of a run costing up to the square of the
// states its workspace holds (it looks for duplicates among them). A run
// takes at most length + 1 steps, so the runs allowed are kAutomatonWork /
// ((length + 1) * states^2), set as its match limit; a name on which even
// one run may cost more is not tried. The workspace starts small and grows
// fourfold while a name needs more, each try under the same work bound.
// A pattern that enters nested runs is tried again with them allowed.
inline constexpr std::uint64_t kAutomatonWork = 500'000'000;
inline constexpr std::array<std::size_t, 3> kDfaWorkspaceSizes = {256, 1'024, 4'096};  // ints
// PCRE2 gives each nested run (lookaround, atomic group, recursion) a
// workspace of its own of 1,000 ints: that many states at most. Only
// lookarounds are trusted there: an atomic group keeps other matches of the
// group than the backtracking matcher would, and a subroutine call can miss
// some, so a pattern that might hold either is not decided by nested runs.
inline constexpr std::uint64_t kNestedRunStates = 166;
inline constexpr std::uint32_t kDfaDepthLimit = 1'000;

// Unicode-aware, case-sensitive, unanchored. Nothing when the pattern does not
// compile (or is not UTF-8).
std::optional<NamePattern> compile_name_pattern(std::string_view pattern);

// Whether the pattern matches somewhere in subject (valid UTF-8). A name that
// neither matcher decides within its bounds (a back reference past the
// backtracking limits, say) gives an Other error kPatternTooComplex, never a
// guess.
Result<bool> name_pattern_matches(NamePattern& pattern, std::string_view subject);

}  // namespace mivora
