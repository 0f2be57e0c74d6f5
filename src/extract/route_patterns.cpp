#include "extract/route_patterns.h"

#include <array>

namespace mivora {

std::optional<RouteMatch> single_route(std::string_view /*decorator_text*/) { return std::nullopt; }

std::vector<RouteMatch> multi_route(std::string_view /*decorator_text*/) { return {}; }

std::optional<CallRouteMatch> call_route(TSNode /*call*/, std::string_view /*source*/) {
    return std::nullopt;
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
