// Name patterns: PCRE2 compiled once, matched with bounded work per name.
#include "query/name_pattern.h"

namespace mivora {

std::optional<NamePattern> compile_name_pattern(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    NamePattern compiled;
    compiled.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                      PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
    if (!compiled.code) return std::nullopt;

    compiled.context.reset(pcre2_match_context_create(nullptr));
    compiled.match_data.reset(pcre2_match_data_create_from_pattern(compiled.code.get(), nullptr));
    if (!compiled.context || !compiled.match_data) return std::nullopt;
    pcre2_set_match_limit(compiled.context.get(), kPatternMatchLimit);
    pcre2_set_depth_limit(compiled.context.get(), kPatternDepthLimit);

    // JIT is an optimisation only: without it the interpreter runs under the
    // same limits.
    if (pcre2_jit_compile(compiled.code.get(), PCRE2_JIT_COMPLETE) == 0) {
        compiled.jit_stack.reset(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
        if (compiled.jit_stack)
            pcre2_jit_stack_assign(compiled.context.get(), nullptr, compiled.jit_stack.get());
    }
    return compiled;
}

namespace {

bool hit_work_limit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// The automaton matcher follows every alternative at once, so its time grows
// with the name's length times the pattern's states, without backtracking.
bool dfa_matches(NamePattern& pattern, std::string_view subject) {
    if (pattern.dfa_workspace.empty()) pattern.dfa_workspace.resize(kDfaWorkspaceStart);
    for (;;) {
        const int rc = pcre2_dfa_match(pattern.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                       subject.size(), 0, PCRE2_DFA_SHORTEST, pattern.match_data.get(),
                                       nullptr, pattern.dfa_workspace.data(),
                                       pattern.dfa_workspace.size());
        if (rc != PCRE2_ERROR_DFA_WSSIZE || pattern.dfa_workspace.size() >= kDfaWorkspaceMax) return rc >= 0;
        pattern.dfa_workspace.resize(pattern.dfa_workspace.size() * 2);
    }
}

}  // namespace

bool name_pattern_matches(NamePattern& pattern, std::string_view subject) {
    const int rc = pcre2_match(pattern.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                               0, pattern.match_data.get(), pattern.context.get());
    if (rc >= 0) return true;
    return hit_work_limit(rc) && dfa_matches(pattern, subject);
}

}  // namespace mivora
