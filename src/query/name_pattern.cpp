// Name patterns: PCRE2 compiled once, matched with bounded work per name.
#include "query/name_pattern.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

namespace mivora {

namespace {

// Whether no text of pattern might spell an atomic group, a possessive
// quantifier (on a group it is one) or a subroutine call. Errs towards
// false: white space is dropped (extended mode) and escapes are not told
// apart.
bool only_lookarounds_nest(std::string_view pattern) {
    std::string compact;
    for (const char c : pattern)
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    for (const std::string_view marker : {"(?>", "(*", "(?R", "(?&", "(?P>", "\\g", "++", "*+", "?+", "}+"})
        if (compact.find(marker) != std::string::npos) return false;
    // (?1), (?-1); (?+1) is caught above.
    for (std::size_t at = compact.find("(?"); at != std::string::npos; at = compact.find("(?", at + 1)) {
        std::size_t next = at + 2;
        if (next < compact.size() && compact[next] == '-') ++next;
        if (next < compact.size() && std::isdigit(static_cast<unsigned char>(compact[next]))) return false;
    }
    return true;
}

}  // namespace

std::optional<NamePattern> compile_name_pattern(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    NamePattern compiled;
    compiled.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                      PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
    if (!compiled.code) return std::nullopt;

    compiled.context.reset(pcre2_match_context_create(nullptr));
    compiled.dfa_context.reset(pcre2_match_context_create(nullptr));
    compiled.match_data.reset(pcre2_match_data_create_from_pattern(compiled.code.get(), nullptr));
    if (!compiled.context || !compiled.dfa_context || !compiled.match_data) return std::nullopt;
    compiled.nested_runs_exact = only_lookarounds_nest(pattern);
    // The match limits depend on the name and are set before each match.
    pcre2_set_depth_limit(compiled.context.get(), kPatternDepthLimit);
    pcre2_set_heap_limit(compiled.context.get(), kPatternHeapLimitKib);
    pcre2_set_heap_limit(compiled.dfa_context.get(), kPatternHeapLimitKib);

    // JIT is an optimisation only: without it the interpreter runs under the
    // same limits. With it, the depth and heap limits do not apply; the JIT
    // stack's size bounds its memory instead.
    if (pcre2_jit_compile(compiled.code.get(), PCRE2_JIT_COMPLETE) == 0) {
        compiled.jit_stack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
        if (compiled.jit_stack)
            pcre2_jit_stack_assign(compiled.context.get(), nullptr, compiled.jit_stack.get());
    }
    return compiled;
}

namespace {

enum class Verdict : std::uint8_t { Match, NoMatch, Undecided };

std::uint32_t backtrack_match_limit(std::size_t length) {
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(kBacktrackWork / (std::uint64_t{length} + 1), 1, kBacktrackMatchLimit));
}

// The runs the automaton matcher may make on a name of length bytes when a
// step can hold `states` states; 0 when a single run may cost more than the
// bound.
std::uint64_t automaton_runs(std::size_t length, std::uint64_t states) {
    return kAutomatonWork / ((std::uint64_t{length} + 1) * states * states);
}

// One pass of the automaton matcher over the workspace sizes. Without nested
// runs (depth limit 0) a pattern that needs one stops at once with a depth
// error, and is tried again with them if they are lookarounds only: their own
// workspace of up to kNestedRunStates states then sets the cost of a step.
Verdict automaton_verdict(NamePattern& pattern, std::string_view subject, bool nested) {
    pcre2_match_context* context = pattern.dfa_context.get();
    pcre2_set_depth_limit(context, nested ? kDfaDepthLimit : 0);
    for (const std::size_t size : kDfaWorkspaceSizes) {
        // Two state lists share the workspace, three ints per state.
        const std::uint64_t own_states = (size - 2) / 6;
        if (nested && own_states < kNestedRunStates) continue;  // costs as much as a larger one
        const std::uint64_t runs = automaton_runs(subject.size(), std::max(own_states, nested ? kNestedRunStates : 0));
        if (runs == 0) return Verdict::Undecided;
        pcre2_set_match_limit(context, static_cast<std::uint32_t>(
                                           std::min<std::uint64_t>(runs, std::numeric_limits<std::uint32_t>::max())));
        if (pattern.dfa_workspace.size() < size) pattern.dfa_workspace.resize(size);
        const int rc = pcre2_dfa_match(pattern.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                       subject.size(), 0, PCRE2_DFA_SHORTEST, pattern.match_data.get(), context,
                                       pattern.dfa_workspace.data(), size);
        if (rc >= 0) return Verdict::Match;  // 0: a match whose offsets did not fit
        if (rc == PCRE2_ERROR_NOMATCH) return Verdict::NoMatch;
        if (rc == PCRE2_ERROR_DEPTHLIMIT && !nested)
            return pattern.nested_runs_exact ? automaton_verdict(pattern, subject, true) : Verdict::Undecided;
        // Anything else (its match limit, a back reference it lacks) leaves the name undecided.
        if (rc != PCRE2_ERROR_DFA_WSSIZE) return Verdict::Undecided;
    }
    return Verdict::Undecided;
}

}  // namespace

Result<bool> name_pattern_matches(NamePattern& pattern, std::string_view subject) {
    pcre2_set_match_limit(pattern.context.get(), backtrack_match_limit(subject.size()));
    const int rc = pcre2_match(pattern.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                               0, pattern.match_data.get(), pattern.context.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // A work limit (or any other failure): the automaton matcher decides, or
    // nobody does.
    switch (automaton_verdict(pattern, subject, false)) {
        case Verdict::Match: return true;
        case Verdict::NoMatch: return false;
        case Verdict::Undecided: break;
    }
    return std::unexpected(CoreError::other(std::string(kPatternTooComplex)));
}

}  // namespace mivora
