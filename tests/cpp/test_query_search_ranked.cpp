// The ranked node search: exact names first, in either letter case, then
// prefixes, then the rest; definitions before places; the limit after the
// order; the filters of the plain search kept.
#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "temp_dir.h"
#include "query/search_ranked.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// Store order (ascending qualified name) puts every weaker match first:
//   p::__folder__::tests/get_object          Folder    exact
//   p::a.py::aget_object                      Function  contains
//   p::a.py::get_object_list                  Function  prefix
//   p::b.py::Get_Object                       Class     exact in another case
//   p::c.py::get_object                       Function  exact, 2 CALLS edges
//   p::c.py::get_objects_tool.run             Method    contains (qualified name only)
//   p::d.py::get_object                       Method    exact, no edges
std::string write_fixture(const TempDir& dir) {
    // Beside the listed nodes, p::e.py::unrelated holds no form of get_object, so no case below
    // returns it; every qualified name starts with p::, which qualified_names strips.
    CodeGraph g("p", 1);
    g.add_node(NodeLabel::Folder, "get_object", "p::__folder__::tests/get_object", std::nullopt, 0, 0);
    const auto aget = g.add_node(NodeLabel::Function, "aget_object", "p::a.py::aget_object", "a.py", 1, 2);
    g.add_node(NodeLabel::Function, "get_object_list", "p::a.py::get_object_list", "a.py", 3, 4);
    g.add_node(NodeLabel::Class, "Get_Object", "p::b.py::Get_Object", "b.py", 1, 2);
    const auto exact = g.add_node(NodeLabel::Function, "get_object", "p::c.py::get_object", "c.py", 1, 2);
    g.add_node(NodeLabel::Method, "run", "p::c.py::get_objects_tool.run", "c.py", 3, 4);
    g.add_node(NodeLabel::Method, "get_object", "p::d.py::get_object", "d.py", 1, 2);
    g.add_node(NodeLabel::Function, "unrelated", "p::e.py::unrelated", "e.py", 1, 2);
    // One CALLS edge each way between aget_object and the exact c.py function gives both of them a
    // CALLS edge, while d.py::get_object has none; the CALLS case depends on that split.
    g.add_edge(Edge{aget, exact, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{exact, aget, EdgeType::Calls, 0.9, {}});
    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// Drops the first three characters, the p:: that every fixture name starts with, and joins the
// rest with single spaces; an error becomes text so that a failing case prints its message.
std::string qualified_names(const Result<std::vector<Node>>& nodes) {
    if (!nodes) return "<error " + nodes.error().message() + ">";
    std::string out;
    for (const Node& node : *nodes) out += (out.empty() ? "" : " ") + node.qualified_name.substr(3);
    return out;
}

// Label and relationship stay unset; with no limit, the first case below gets all seven matches.
SearchQuery query_of(std::string text, std::optional<std::uint32_t> limit = std::nullopt) {
    SearchQuery query;
    query.query = std::move(text);
    query.limit = limit;
    return query;
}

}  // namespace

// aget contains get but does not start with it, so it ranks Other; the Ü cases show that case
// folding and prefix matching reach letters beyond ASCII.
TEST(name_fit_orders_exact_then_any_case_then_prefix) {
    CHECK(name_fit("get", "get", "get") == NameFit::Exact);
    CHECK(name_fit("Get", "get", "get") == NameFit::ExactAnyCase);
    CHECK(name_fit("GETTER", "get", "get") == NameFit::Prefix);
    CHECK(name_fit("aget", "get", "get") == NameFit::Other);
    CHECK(name_fit("Überzug", "über", "über") == NameFit::Prefix);
    CHECK(name_fit("ÜBER", "über", "über") == NameFit::ExactAnyCase);
}

TEST(exact_names_come_first_and_survive_the_limit) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto store = open_store(db);
    CHECK(store.has_value());
    // CHECK records a failure without leaving the test, so this return keeps *store from being
    // used after a failed open.
    if (!store) return;
    SearchQuery methods_only = query_of("get_object");
    methods_only.label = NodeLabel::Method;
    SearchQuery with_calls = query_of("get_object", 2);
    with_calls.relationship = relationship_from_name("CALLS");
    SearchQuery no_type = query_of("get_object");
    // An unknown type name gives a filter that no edge passes, rather than one that is ignored.
    no_type.relationship = relationship_from_name("NOT_A_TYPE");
    struct Case {
        const char* what;
        SearchQuery query;
        const char* expected;
    };
    // Exact names come first, Function and Method before the exact Folder, then Get_Object in
    // another case, then the prefix match, then the two containing matches; ties keep
    // qualified-name order. For GET_OBJECT every exact match differs in case, so b.py leads and
    // the limit of 3 cuts the Folder. With CALLS and a limit of 2, d.py::get_object is filtered
    // out before the limit applies, and aget_object takes its place.
    const Case cases[] = {
        {"every group in order", query_of("get_object"),
         "c.py::get_object d.py::get_object __folder__::tests/get_object b.py::Get_Object a.py::get_object_list "
         "a.py::aget_object c.py::get_objects_tool.run"},
        {"the limit after the order", query_of("get_object", 2), "c.py::get_object d.py::get_object"},
        {"no name in the letter case asked for", query_of("GET_OBJECT", 3),
         "b.py::Get_Object c.py::get_object d.py::get_object"},
        {"the letter case asked for first", query_of("Get_Object", 2), "b.py::Get_Object c.py::get_object"},
        {"the label filter", methods_only, "d.py::get_object c.py::get_objects_tool.run"},
        {"edge tests on the ordered matches", with_calls, "c.py::get_object a.py::aget_object"},
        {"an unknown edge type passes nothing", no_type, ""},
        {"an empty text keeps store order", query_of("", 3),
         "__folder__::tests/get_object a.py::aget_object a.py::get_object_list"},
        {"a limit of 0", query_of("get_object", 0), ""},
    };
    // Each mismatch is reported with its case name and result, and the loop goes on, so one run
    // shows every failing case.
    for (const Case& c : cases) {
        const std::string got = qualified_names(search_nodes_ranked(*store, c.query));
        if (got != c.expected) check::fail(__FILE__, __LINE__, std::string(c.what) + ": got \"" + got + "\"");
    }
}

// A limit of 100 is above the eight stored nodes, so neither search truncates and both must return
// the same set; only the ranked list is sorted, because the plain search returns nodes in
// ascending qualified-name order.
TEST(the_ranked_search_finds_what_the_plain_search_finds) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto store = open_store(db);
    CHECK(store.has_value());
    if (!store) return;
    // p:: matches every node, zzz matches none, and OBJECT needs matching that ignores letter
    // case.
    for (const char* text : {"get", "OBJECT", "run", "zzz", "p::"}) {
        auto plain = search_nodes(*store, query_of(text, 100));
        auto ranked = search_nodes_ranked(*store, query_of(text, 100));
        CHECK(plain && ranked);
        if (!plain || !ranked) continue;
        std::vector<std::string> a, b;
        for (const Node& n : *plain) a.push_back(n.qualified_name);
        for (const Node& n : *ranked) b.push_back(n.qualified_name);
        std::sort(b.begin(), b.end());
        if (a != b) check::fail(__FILE__, __LINE__, std::string(text) + ": the ranked search found other nodes");
    }
}

CHECK_MAIN
