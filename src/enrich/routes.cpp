// Route handler linking: declared routes, then the naming convention, then
// file-system routing, each turned into a Route node and a HANDLES edge.
#include "enrich/routes.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/utf8.h"

namespace mivora::routes {
namespace {

// One route a handler serves; run turns each candidate into a Route node plus a HANDLES edge from
// the handler.
struct Candidate {
    std::uint64_t handler;
    std::string method;
    std::string path;
};

// Function-name prefixes of the naming convention and the method each gives.
struct NamePrefix {
    std::string_view prefix;
    std::string_view method;
};
// Tried in array order by by_name, and the first prefix the function name starts with sets the
// method.
constexpr std::array<NamePrefix, 5> NAME_PREFIXES{{
    {"get_", "GET"}, {"put_", "PUT"}, {"post_", "POST"}, {"patch_", "PATCH"}, {"delete_", "DELETE"}}};

// A file path holding one of these may declare handlers by name.
constexpr std::array<std::string_view, 4> HANDLER_FILE_MARKS{"route", "controller", "handler", "view"};

// The leading slash means only a file inside some directory matches, which also guarantees
// by_route_file finds a '/' in the path.
constexpr std::array<std::string_view, 8> ROUTE_FILE_ENDINGS{
    "/route.ts", "/route.js", "/route.tsx", "/route.jsx",
    "/+server.ts", "/+server.js", "/+page.server.ts", "/+page.server.js"};

// Directory prefixes that do not belong to the route path, tried in order.
constexpr std::array<std::string_view, 4> ROUTE_ROOT_PREFIXES{"src/app", "app", "src/routes", "pages/api"};

// An exported function in a route file counts only when its upper-cased name equals one of these.
constexpr std::array<std::string_view, 7> ROUTE_FILE_METHODS{"GET",   "PUT",    "POST",   "HEAD",
                                                             "PATCH", "DELETE", "OPTIONS"};

// Splits route_method at commas and trims each part, skipping empty ones; with no route_method the
// route is GET. For example "GET, POST" gives two candidates for the same path, while ",," gives
// none.
void add_declared(const Node& node, const std::string& path, std::vector<Candidate>& out) {
    const std::string* stored = node.properties.find("route_method");
    std::string_view methods = stored != nullptr ? std::string_view(*stored) : std::string_view("GET");
    while (true) {
        const std::size_t comma = methods.find(',');
        const std::string_view method = trim_unicode_space(methods.substr(0, comma));
        if (!method.empty()) out.push_back({node.id, std::string(method), path});
        if (comma == std::string_view::npos) break;
        methods.remove_prefix(comma + 1);
    }
}

// The path must contain a mark as a substring anywhere. For example, in "api/user_controller.py"
// the name "get_user_id" gives GET "/user/id", since every underscore after the prefix becomes a
// slash.
std::optional<Candidate> by_name(const Node& node) {
    const std::string_view file = node.file_path ? std::string_view(*node.file_path) : std::string_view{};
    bool handler_file = false;
    for (const std::string_view mark : HANDLER_FILE_MARKS) handler_file = handler_file || file.contains(mark);
    if (!handler_file || node.name.size() < 4) return std::nullopt;
    for (const auto& [prefix, method] : NAME_PREFIXES) {
        if (!node.name.starts_with(prefix)) continue;
        std::string path = "/" + node.name.substr(prefix.size());
        for (char& c : path)
            if (c == '_') c = '/';
        return Candidate{node.id, std::string(method), std::move(path)};
    }
    return std::nullopt;
}

std::string route_path_of_directory(std::string_view directory) {
    for (const std::string_view prefix : ROUTE_ROOT_PREFIXES) {
        if (directory.starts_with(prefix)) {
            directory.remove_prefix(prefix.size());
            break;
        }
    }
    std::string path;
    while (!directory.empty()) {
        const std::size_t slash = directory.find('/');
        std::string_view segment = directory.substr(0, slash);
        directory = slash == std::string_view::npos ? std::string_view{} : directory.substr(slash + 1);
        if (segment.empty() || (segment.starts_with('(') && segment.ends_with(')'))) continue;
        path += '/';
        // The catch-all form must be checked first, because "[...rest]" would also match the plain
        // bracket form.
        if (segment.starts_with("[...") && segment.ends_with(']') && segment.size() >= 5) {
            path += '*';
            path += segment.substr(4, segment.size() - 5);
        } else if (segment.starts_with('[') && segment.ends_with(']') && segment.size() >= 2) {
            path += ':';
            path += segment.substr(1, segment.size() - 2);
        } else {
            path += segment;
        }
    }
    return path.empty() ? "/" : path;
}

// The route path comes from the file's directory. For example, "get" in "src/app/users/route.ts"
// gives GET "/users".
std::optional<Candidate> by_route_file(const Node& node) {
    if (!node.file_path) return std::nullopt;
    const std::string_view file = *node.file_path;
    bool route_file = false;
    for (const std::string_view ending : ROUTE_FILE_ENDINGS) route_file = route_file || file.ends_with(ending);
    if (!route_file) return std::nullopt;
    std::string method = node.name;
    // Only ASCII letters are upper-cased, so a name with other characters can't match a method.
    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool known = false;
    for (const std::string_view m : ROUTE_FILE_METHODS) known = known || method == m;
    if (!known) return std::nullopt;
    return Candidate{node.id, std::move(method), route_path_of_directory(file.substr(0, file.rfind('/')))};
}

bool is_handler(const Node& node) { return node.label == NodeLabel::Function || node.label == NodeLabel::Method; }

}  // namespace

// Rules run in priority order: declared route_path properties, then naming convention, then
// file-system routing. Each handler gets candidates from only the first rule that yields any.
PassEnd run(CodeGraph& graph, InterruptPoll& poll) {
    std::vector<Candidate> candidates;
    std::unordered_set<std::uint64_t> has_candidate;
    // Each rule sees only the handlers that earlier rules left without a
    // candidate; nodes are only read here, so references stay valid.
    for (const Node& node : graph.nodes()) {
        if (poll.stop()) return PassEnd::Interrupted;
        if (!is_handler(node)) continue;
        if (const std::string* path = node.properties.find("route_path")) {
            const std::size_t before = candidates.size();
            add_declared(node, *path, candidates);
            // A node whose route_method parts are all empty is not marked, so the later rules may
            // still give it a route.
            if (candidates.size() != before) has_candidate.insert(node.id);
        }
    }
    using Rule = std::optional<Candidate> (*)(const Node&);
    // by_name runs before by_route_file, so a handler matched by name is skipped by the
    // file-system rule.
    for (const Rule rule : {Rule{by_name}, Rule{by_route_file}}) {
        for (const Node& node : graph.nodes()) {
            if (poll.stop()) return PassEnd::Interrupted;
            if (!is_handler(node) || has_candidate.contains(node.id)) continue;
            if (auto candidate = rule(node)) {
                has_candidate.insert(node.id);
                candidates.push_back(std::move(*candidate));
            }
        }
    }

    for (Candidate& candidate : candidates) {
        if (poll.stop()) return PassEnd::Interrupted;
        // For example GET "/users" gets the qualified name "route:GET:/users", while the Route
        // node's name is just the path.
        std::string qualified = "route:" + candidate.method + ":" + candidate.path;
        const std::uint64_t route = graph.add_node(NodeLabel::Route, candidate.path, std::move(qualified), std::nullopt, 0, 0);
        Edge edge{candidate.handler, route, EdgeType::Handles, std::nullopt, {}};
        edge.properties.set("method", std::move(candidate.method));
        graph.add_edge(std::move(edge));
    }
    return PassEnd::Finished;
}

}  // namespace mivora::routes
