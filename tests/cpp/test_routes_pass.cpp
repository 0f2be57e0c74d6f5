// The routes pass: declared routes, the naming convention and file-system
// routing turned into Route nodes and HANDLES edges.
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "enrich/routes.h"
#include "graph/graph.h"

using namespace mivora;

namespace {

// One node to add before the pass runs. route_path and route_method become node properties only
// when set, and an empty file means the node gets no file path.
struct Handler {
    std::string name;
    std::string file;  // empty: no file path
    std::optional<std::string> route_path, route_method;
    NodeLabel label = NodeLabel::Function;
};

// "source-name -METHOD-> qualified_name", one line per HANDLES edge in order.
std::string routes_of(const std::vector<Handler>& handlers) {
    CodeGraph graph("p", 1);
    for (const Handler& h : handlers) {
        const std::string qualified = "p::" + h.file + "::" + h.name;
        graph.add_node(h.label, h.name, qualified, h.file.empty() ? std::nullopt : std::optional(h.file), 1, 2);
        if (h.route_path) graph.set_node_property(qualified, "route_path", *h.route_path);
        if (h.route_method) graph.set_node_property(qualified, "route_method", *h.route_method);
    }
    InterruptPoll never(Interrupt{});
    routes::run(graph, never);
    std::string out;
    // Only HANDLES edges are reported, in the graph's edge order. An edge without a method
    // property shows "?".
    for (const Edge& e : graph.edges()) {
        if (e.edge_type != EdgeType::Handles) continue;
        const Node* from = graph.node_by_id(e.source_id);
        const Node* to = graph.node_by_id(e.target_id);
        const std::string* method = e.properties.find("method");
        out += from->name + " -" + (method ? *method : "?") + "-> " + to->qualified_name + "\n";
        const bool well_formed = to->label == NodeLabel::Route && !to->file_path && to->line_start == 0 &&
                                 to->line_end == 0 && to->properties.empty() && !e.confidence &&
                                 to->qualified_name.ends_with(":" + to->name);
        if (!well_formed) check::fail(__FILE__, __LINE__, "malformed route " + to->qualified_name);
    }
    return out;
}

}  // namespace

TEST(declared_routes_come_first_and_split_their_methods) {
    struct Case {
        const char* what;
        std::vector<Handler> handlers;
        const char* edges;
    };
    // Declared methods split at commas, with Unicode white space trimmed and empty pieces dropped.
    // An absent method means GET. A declared route keeps the naming convention and file-system
    // routing off that node. Methods that split to nothing (" , ") leave the node to those
    // conventions, so get_item in views.py gets /item. Classes are skipped, while methods count as
    // handlers.
    const std::vector<Case> cases = {
        {"methods split at commas and trimmed",
         {{"h", "a.py", "/x", "GET, POST"}, {"k", "b.py", "/x", "GET,,POST"}},
         "h -GET-> route:GET:/x\nh -POST-> route:POST:/x\n"
         "k -GET-> route:GET:/x\nk -POST-> route:POST:/x\n"},
        {"Unicode white space is trimmed too", {{"h", "a.py", "/x", "\u00a0GET\u3000,\tput "}},
         "h -GET-> route:GET:/x\nh -put-> route:put:/x\n"},
        {"no method means GET", {{"h", "a.py", "/x", std::nullopt}}, "h -GET-> route:GET:/x\n"},
        {"a declared route keeps the other conventions off",
         {{"get_users", "src/views.py", "/declared", "POST"}, {"GET", "app/x/route.ts", "/d", "PUT"}},
         "get_users -POST-> route:POST:/declared\nGET -PUT-> route:PUT:/d\n"},
        {"methods that split to nothing leave the node to the conventions",
         {{"get_item", "src/views.py", "/x", " , "}}, "get_item -GET-> route:GET:/item\n"},
        {"classes are no handlers", {{"C", "a.py", "/x", "GET", NodeLabel::Class}}, ""},
        {"methods are handlers", {{"m", "a.py", "/x", "GET", NodeLabel::Method}}, "m -GET-> route:GET:/x\n"},
    };
    for (const Case& c : cases) CHECK_EQ(std::string(c.what) + "\n" + routes_of(c.handlers), std::string(c.what) + "\n" + c.edges);
}

namespace {

// One handler without a declared route, alone in the graph.
struct SingleHandlerCase {
    std::string name, file;
    const char* edges;
};

// Each case runs alone in its own graph, with no declared path or method, so only the conventions
// can give it a route.
void check_single_handlers(const std::vector<SingleHandlerCase>& cases) {
    for (const SingleHandlerCase& c : cases)
        CHECK_EQ(c.name + " " + c.file + "\n" + routes_of({{c.name, c.file, std::nullopt, std::nullopt}}),
                 c.name + " " + c.file + "\n" + c.edges);
}

}  // namespace

TEST(naming_convention_in_handler_files) {
    // The naming convention needs a handler file (views.py, view.py, router.py, handlers.js,
    // user_controller.ts) and a lower-case verb followed by an underscore. The rest of the name
    // becomes the path, each underscore turned into "/". So delete_user_by_id gives /user/by/id,
    // and patch__x keeps its empty segment as "//x". items.py, Views.py, GET_a, getitem and a node
    // without a file give nothing.
    check_single_handlers({
        {"get_item", "src/api/views.py", "get_item -GET-> route:GET:/item\n"},
        {"get_item", "src/api/items.py", ""},
        {"delete_user_by_id", "src/user_controller.ts", "delete_user_by_id -DELETE-> route:DELETE:/user/by/id\n"},
        {"post_", "handlers.js", "post_ -POST-> route:POST:/\n"},
        {"get_", "router.py", "get_ -GET-> route:GET:/\n"},
        {"patch__x", "view.py", "patch__x -PATCH-> route:PATCH://x\n"},
        {"put_a", "Views.py", ""},  // marks are case-sensitive
        {"GET_a", "views.py", ""},
        {"getitem", "views.py", ""},
        {"get_x", "", ""},
    });
}

TEST(file_system_routing_maps_directories) {
    // The handler must be named for a verb in any letter case, except ALL. It must sit in
    // route.ts, .js or .jsx, or in +server or +page.server, below at least one directory. [x]
    // becomes :x and [...x] becomes *x, while bare [] and [...] become : and *. A parenthesised
    // group vanishes, and so does the empty segment of a doubled slash.
    check_single_handlers({
        {"GET", "src/app/api/users/[id]/route.ts", "GET -GET-> route:GET:/api/users/:id\n"},
        {"POST", "src/routes/(shop)/blog/[...rest]/+server.js", "POST -POST-> route:POST:/blog/*rest\n"},
        {"post", "app/blog/[slug]/route.ts", "post -POST-> route:POST:/blog/:slug\n"},
        {"load", "app/blog/[slug]/route.ts", ""},
        {"GET", "src/app/route.ts", "GET -GET-> route:GET:/\n"},
        {"GET", "api/health/route.ts", "GET -GET-> route:GET:/api/health\n"},
        {"GET", "apple/x/route.js", "GET -GET-> route:GET:/le/x\n"},
        {"Options", "pages/api/a//b/+page.server.ts", "Options -OPTIONS-> route:OPTIONS:/a/b\n"},
        {"head", "x/[...]/[]/route.jsx", "head -HEAD-> route:HEAD:/x/*/:\n"},
        {"GET", "route.ts", ""},           // no directory separator before the name
        {"GET", "app/x/route.py", ""},
        {"GET", "app/x/myroute.ts", ""},
        {"ALL", "app/x/route.ts", ""},
    });
}

// list declares GET twice, and get_users in views.py reaches GET /users by the naming convention.
// Both land on one route:GET:/users node, the repeated GET adds no second edge, and the graph
// grows by exactly that one node.
TEST(routes_of_one_method_and_path_share_a_node) {
    CodeGraph graph("p", 1);
    const std::uint64_t a = graph.add_node(NodeLabel::Function, "list", "p::a.py::list", "a.py", 1, 2);
    const std::uint64_t b = graph.add_node(NodeLabel::Function, "get_users", "p::views.py::get_users", "views.py", 1, 2);
    graph.set_node_property("p::a.py::list", "route_path", "/users");
    graph.set_node_property("p::a.py::list", "route_method", "GET,GET");
    InterruptPoll never(Interrupt{});
    routes::run(graph, never);
    const Node* route = graph.node_by_qualified_name("route:GET:/users");
    CHECK(route != nullptr);
    CHECK_EQ(route->name, std::string("/users"));
    std::vector<std::uint64_t> sources;
    for (const Edge& e : graph.edges())
        if (e.edge_type == EdgeType::Handles && e.target_id == route->id) sources.push_back(e.source_id);
    CHECK_EQ(sources, (std::vector<std::uint64_t>{a, b}));
    CHECK_EQ(graph.nodes().size(), std::size_t{3});
}

CHECK_MAIN
