// HTTP route rules applied to decorator texts and to registration calls while
// a file is walked. Each rule reports (method, path) or (path, handler_ref)
// pairs; the walk turns them into RouteCandidates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace mivora {

struct RouteMatch {
    std::string method;  // upper case, such as "GET"
    std::string path;
};

struct CallRouteMatch {
    std::string path;
    std::string handler_ref;  // empty when the second argument names nothing
};

// At most one route from a verb decorator such as @Get(':id').
std::optional<RouteMatch> single_route(std::string_view decorator_text);

// Routes from a dotted-verb or .route(...) decorator, possibly several.
std::vector<RouteMatch> multi_route(std::string_view decorator_text);

// The route of a registration call such as app.get('/users', list), read from
// the call node's arguments; source is the file's text.
std::optional<CallRouteMatch> call_route(TSNode call, std::string_view source);

// Whether a callee names an HTTP verb (get, post, put, delete, patch, head,
// options, all), whatever its letter case.
bool is_route_verb(std::string_view callee);

}  // namespace mivora
