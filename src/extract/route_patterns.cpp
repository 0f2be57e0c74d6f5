// The route rules: five expressions compiled once and shared by every
// extraction thread, plus a look at a registration call's argument nodes.
#include "extract/route_patterns.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.h"
#include "extract/syntax_tree.h"

namespace mivora {
namespace {

struct CodeDeleter {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using CodeHandle = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataHandle = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The verb-decorator expression is held in a form that cannot backtrack
// quadratically and matches exactly what its plain form
//   @(?i)(Get|Post|Put|Delete|Patch|Head|Options|All)\s*\(\s*(?:["']([^"']*?)["'])?\s*\)
// matches, with the same groups: the quoted argument begins with a quote, so
// the white space before it is always taken whole, and a run of non-quotes
// ends at the first quote whether taken lazily or greedily. The plain form
// spends time quadratic in a run of white space that no ")" follows directly.
constexpr const char* VERB_DECORATOR =
    R"RE(@(?i)(Get|Post|Put|Delete|Patch|Head|Options|All)\s*+\(\s*+(?:["']([^"']*+)["'])?+\s*+\))RE";
constexpr const char* DOTTED_VERB = R"RE(\.(?i)(get|post|put|delete|patch|head|options|all)\s*\(\s*["']([^"']+)["'])RE";
constexpr const char* ROUTE_CALL = R"RE(\.route\s*\(\s*["']([^"']+)["'])RE";
constexpr const char* METHODS_LIST = R"RE(methods\s*=\s*\[([^\]]+)\])RE";
constexpr const char* QUOTED_WORD = R"RE(["'](\w+)["'])RE";

// The most groups any of the five has.
constexpr std::uint32_t MAX_GROUPS = 2;

struct RouteExpressions {
    CodeHandle verb_decorator, dotted_verb, route_call, methods_list, quoted_word;
};

CodeHandle compile(const char* pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    CodeHandle code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
    // The patterns are fixed and known to compile; without memory there is
    // nothing to go on with.
    if (!code) throw std::bad_alloc();
    // JIT is an optimisation only: the interpreter gives the same matches.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    return code;
}

// Compiled by the first thread that needs them (a thread-safe one-time
// initialisation) and read-only from then on. Never destroyed: a process may
// exit while extraction workers of a run on another thread still match.
const RouteExpressions& expressions() {
    static const RouteExpressions& compiled =
        *new RouteExpressions{compile(VERB_DECORATOR), compile(DOTTED_VERB), compile(ROUTE_CALL),
                              compile(METHODS_LIST), compile(QUOTED_WORD)};
    return compiled;
}

// Scratch space of a match belongs to the matching thread.
pcre2_match_data* thread_match_data() {
    thread_local const MatchDataHandle data(pcre2_match_data_create(MAX_GROUPS + 1, nullptr));
    if (!data) throw std::bad_alloc();
    return data.get();
}

// One search result: the span of each group, absent when the group did not
// take part in the match. All searches of a thread share its scratch space, so
// a search through any Match replaces the groups of earlier ones.
class Match {
public:
    explicit Match(std::string_view subject) : subject_(subject) {}

    // Leftmost match starting at or after offset. The subject has been checked
    // as UTF-8 once by the caller.
    bool search(const pcre2_code* code, std::size_t offset = 0) {
        data_ = thread_match_data();
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject_.data()), subject_.size(), offset,
                                   PCRE2_NO_UTF_CHECK, data_, nullptr);
        found_ = rc > 0;
        return found_;
    }

    std::optional<std::string_view> group(std::uint32_t n) const {
        if (!found_ || n >= pcre2_get_ovector_count(data_)) return std::nullopt;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
        if (ovector[2 * n] == PCRE2_UNSET) return std::nullopt;
        return subject_.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
    }

    std::size_t end() const { return pcre2_get_ovector_pointer(data_)[1]; }

private:
    std::string_view subject_;
    pcre2_match_data* data_ = nullptr;
    bool found_ = false;
};

bool is_kind(TSNode node, const char* kind) { return std::strcmp(ts_node_type(node), kind) == 0; }

std::string_view strip_quotes(std::string_view text) {
    constexpr std::string_view QUOTES = "\"'`";
    const std::size_t first = text.find_first_not_of(QUOTES);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(QUOTES) - first + 1);
}

// The path of argument 0, when it is a string literal beginning with "/".
std::optional<std::string> literal_path(TSNode argument, std::string_view source) {
    if (!is_kind(argument, "string") && !is_kind(argument, "string_fragment") &&
        !is_kind(argument, "template_string"))
        return std::nullopt;
    const auto text = node_source_text(argument, source);
    if (!text) return std::nullopt;
    const std::string_view path = strip_quotes(*text);
    if (path.empty() || path.front() != '/') return std::nullopt;
    return std::string(path);
}

// The handler named by argument 1: an identifier, or the property of a
// member expression.
std::string handler_name(TSNode argument, std::string_view source) {
    if (is_kind(argument, "member_expression")) {
        const TSNode property = ts_node_child_by_field_name(argument, "property", 8);
        if (ts_node_is_null(property)) return {};
        return std::string(node_source_text(property, source).value_or(std::string_view{}));
    }
    if (is_kind(argument, "identifier")) return std::string(node_source_text(argument, source).value_or(std::string_view{}));
    return {};
}

}  // namespace

std::optional<RouteMatch> single_route(std::string_view decorator_text) {
    if (!valid_utf8(decorator_text)) return std::nullopt;
    Match match(decorator_text);
    if (!match.search(expressions().verb_decorator.get())) return std::nullopt;
    const std::string_view path = match.group(2).value_or(std::string_view{});
    return RouteMatch{to_upper_full(*match.group(1)), path.empty() ? std::string("/") : std::string(path)};
}

std::vector<RouteMatch> multi_route(std::string_view decorator_text) {
    if (!valid_utf8(decorator_text)) return {};
    const RouteExpressions& rx = expressions();
    Match match(decorator_text);
    if (match.search(rx.dotted_verb.get()))
        return {RouteMatch{to_upper_full(*match.group(1)), std::string(*match.group(2))}};
    if (!match.search(rx.route_call.get())) return {};
    const std::string path(*match.group(1));
    if (!match.search(rx.methods_list.get())) return {RouteMatch{"GET", path}};

    const std::string_view methods = *match.group(1);
    std::vector<RouteMatch> routes;
    Match word(methods);
    for (std::size_t offset = 0; offset < methods.size() && word.search(rx.quoted_word.get(), offset);
         offset = word.end()) {
        routes.push_back({to_upper_full(*word.group(1)), path});
    }
    return routes;
}

std::optional<CallRouteMatch> call_route(TSNode call, std::string_view source) {
    const TSNode arguments = ts_node_child_by_field_name(call, "arguments", 9);
    if (ts_node_is_null(arguments)) return std::nullopt;
    std::optional<std::string> path;
    std::string handler_ref;
    TreeCursor cursor(arguments);
    std::size_t index = 0;
    // Only the first two arguments matter, so the look stops after them.
    for (bool more = ts_tree_cursor_goto_first_child(cursor.get()); more && index < 2;
         more = ts_tree_cursor_goto_next_sibling(cursor.get())) {
        const TSNode child = cursor.node();
        if (is_kind(child, "(") || is_kind(child, ")") || is_kind(child, ",")) continue;
        if (index == 0) path = literal_path(child, source);
        else handler_ref = handler_name(child, source);
        ++index;
    }
    if (!path) return std::nullopt;
    return CallRouteMatch{std::move(*path), std::move(handler_ref)};
}

// ASCII folding is exact here: no other character lower-cases to a single
// letter of these words.
bool is_route_verb(std::string_view callee) {
    static constexpr std::array<std::string_view, 8> VERBS{"get",   "post", "put",     "delete",
                                                           "patch", "head", "options", "all"};
    for (const std::string_view verb : VERBS) {
        if (verb.size() != callee.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < verb.size() && equal; ++i) {
            char c = callee[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            equal = c == verb[i];
        }
        if (equal) return true;
    }
    return false;
}

}  // namespace mivora
