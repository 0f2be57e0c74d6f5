// A user-supplied regular expression tested against node names. Matching is
// bounded: when the backtracking matcher hits its work limits on a name, the
// automaton matcher (which does not backtrack) decides instead.
#pragma once

#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace mivora {

struct Pcre2Deleter {
    void operator()(pcre2_code* p) const noexcept { pcre2_code_free(p); }
    void operator()(pcre2_match_context* p) const noexcept { pcre2_match_context_free(p); }
    void operator()(pcre2_match_data* p) const noexcept { pcre2_match_data_free(p); }
    void operator()(pcre2_jit_stack* p) const noexcept { pcre2_jit_stack_free(p); }
};

struct NamePattern {
    std::unique_ptr<pcre2_code, Pcre2Deleter> code;
    std::unique_ptr<pcre2_match_context, Pcre2Deleter> context;
    std::unique_ptr<pcre2_jit_stack, Pcre2Deleter> jit_stack;  // absent without JIT
    std::unique_ptr<pcre2_match_data, Pcre2Deleter> match_data;
    // For the automaton matcher (it runs with PCRE2's default limits): its
    // workspace, grown when a name needs more.
    std::vector<int> dfa_workspace;
};

// Work bounds per name for the backtracking matcher. Identifiers and file
// names are short, so an honest pattern stays far below these; a runaway one
// stops within a millisecond and goes to the automaton matcher.
inline constexpr std::uint32_t kPatternMatchLimit = 100'000;
inline constexpr std::uint32_t kPatternDepthLimit = 5'000;
// The automaton matcher's workspace starts at the first size and doubles
// while a name needs more, up to the second.
inline constexpr std::size_t kDfaWorkspaceStart = 1'000;
inline constexpr std::size_t kDfaWorkspaceMax = 1'000'000;

// Unicode-aware, case-sensitive, unanchored. Nothing when the pattern does not
// compile (or is not UTF-8).
std::optional<NamePattern> compile_name_pattern(std::string_view pattern);

// True only for a real match. A name on which the backtracking matcher hits
// a work limit is decided by the automaton matcher; one that neither can
// decide (a limit there too, or a construct it lacks such as a back
// reference) counts as "does not match".
bool name_pattern_matches(NamePattern& pattern, std::string_view subject);

}  // namespace mivora
