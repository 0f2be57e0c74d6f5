// Name matching over a small graph: the rules that resolve a name for the
// package's tools, and the module's short-name rule built on the same scan.
#include <string>
#include <vector>

#include "check.h"
#include "temp_dir.h"
#include "query/name_match.h"
#include "query/trace_fan.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// Nodes in store order (ascending qualified name) with their labels:
//   p                                   Project
//   p::a.py::User / User.save / User.Meta.save   Class / Method / Method
//   p::b.py::Admin.save, p::b.py::save          Method, Function
//   p::b.py::registry, p::c.py::Register        Function, Class
//   p::vendor/a.py::User.save                   Method
//   p::__folder__::tests/registry, p::__folder__::tests/save   Folder, Folder
//   p::__folder__::tests/sync, p::__folder__::x/sync           Folder, Folder
std::string write_fixture(const TempDir& dir) {
    CodeGraph g("p", 1);
    g.add_node(NodeLabel::Project, "p", "p", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Class, "User", "p::a.py::User", "a.py", 1, 9);
    g.add_node(NodeLabel::Method, "save", "p::a.py::User.save", "a.py", 3, 4);
    g.add_node(NodeLabel::Method, "save", "p::a.py::User.Meta.save", "a.py", 7, 8);
    g.add_node(NodeLabel::Method, "save", "p::b.py::Admin.save", "b.py", 2, 3);
    g.add_node(NodeLabel::Function, "save", "p::b.py::save", "b.py", 5, 6);
    g.add_node(NodeLabel::Function, "registry", "p::b.py::registry", "b.py", 8, 9);
    g.add_node(NodeLabel::Class, "Register", "p::c.py::Register", "c.py", 1, 2);
    g.add_node(NodeLabel::Method, "save", "p::vendor/a.py::User.save", "vendor/a.py", 3, 4);
    // Folders named like what they hold the tests of.
    g.add_node(NodeLabel::Folder, "registry", "p::__folder__::tests/registry", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Folder, "save", "p::__folder__::tests/save", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Folder, "sync", "p::__folder__::tests/sync", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Folder, "sync", "p::__folder__::x/sync", std::nullopt, 0, 0);
    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// "found QN", "ambiguous TOTAL: QN QN ...", or "unknown: NEAR NEAR ...".
std::string resolve(GraphStore& store, const char* name, std::optional<std::string_view> project) {
    auto resolved = resolve_node_name(store, name, project);
    if (!resolved) return "<error " + resolved.error().message() + ">";
    switch (resolved->outcome) {
        case NameOutcome::Found: return "found " + resolved->node->qualified_name;
        case NameOutcome::Ambiguous: {
            std::string out = "ambiguous " + std::to_string(resolved->total) + ":";
            for (const NameCandidate& c : resolved->candidates) out += " " + c.qualified_name;
            return out;
        }
        case NameOutcome::Unknown: break;
    }
    std::string out = "unknown:";
    for (const std::string& near : resolved->nearest) out += " " + near;
    return out;
}

}  // namespace

TEST(names_resolve_to_one_node_or_to_their_candidates) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto store = open_store(db);
    CHECK(store.has_value());
    if (!store) return;
    struct Case {
        const char* name;
        std::optional<std::string_view> project;
        const char* expected;
    };
    const Case cases[] = {
        {"p::a.py::User.save", std::nullopt, "found p::a.py::User.save"},
        // Relative to the project, named or found as the Project node; the
        // vendored copy's tail matches too, but the relative name wins.
        {"a.py::User.save", "p", "found p::a.py::User.save"},
        {"a.py::User.save", std::nullopt, "found p::a.py::User.save"},
        // A tail after "/" counts when nothing is relative to the project.
        {"vendor/a.py::User.save", std::nullopt, "found p::vendor/a.py::User.save"},
        // A name within its class, or within its enclosing class.
        {"User.save", std::nullopt, "ambiguous 2: p::a.py::User.save p::vendor/a.py::User.save"},
        {"Meta.save", std::nullopt, "found p::a.py::User.Meta.save"},
        {"Admin.save", std::nullopt, "found p::b.py::Admin.save"},
        // Candidates by label (Function first), then store order.
        {"save", std::nullopt,
         "ambiguous 6: p::b.py::save p::a.py::User.Meta.save p::a.py::User.save p::b.py::Admin.save "
         "p::vendor/a.py::User.save p::__folder__::tests/save"},
        // A folder of the same name does not hide the one definition; two
        // folders alone are still two candidates.
        {"registry", std::nullopt, "found p::b.py::registry"},
        {"sync", std::nullopt, "ambiguous 2: p::__folder__::tests/sync p::__folder__::x/sync"},
        // No exact match: one partial match is the node; several are ambiguous.
        {"REGISTRY", std::nullopt, "found p::b.py::registry"},
        {"regis", std::nullopt, "ambiguous 3: p::b.py::registry p::c.py::Register p::__folder__::tests/registry"},
        // Unknown: the names a few edits away, nearest first.
        {"sace", std::nullopt, "unknown: save"},
        {"registar", std::nullopt, "unknown: Register registry"},
        {"zzz", std::nullopt, "unknown:"},
        {"x.py::User.sav", std::nullopt, "unknown: save"},
    };
    for (const Case& c : cases) {
        const std::string got = resolve(*store, c.name, c.project);
        if (got != c.expected) check::fail(__FILE__, __LINE__, std::string(c.name) + ": got \"" + got + "\"");
    }
}

TEST(a_relative_path_names_its_file_or_folder) {
    TempDir dir;
    CodeGraph g("p", 1);
    g.add_node(NodeLabel::Project, "p", "p", std::nullopt, 0, 0);
    g.add_node(NodeLabel::File, "a.py", "p::a.py::__file__", "a.py", 0, 0);
    g.add_node(NodeLabel::File, "a.py", "p::vendor/a.py::__file__", "vendor/a.py", 0, 0);
    g.add_node(NodeLabel::Folder, "vendor", "p::__folder__::vendor", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Folder, "api", "p::__folder__::vendor/api", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Function, "api", "p::vendor/a.py::api", "vendor/a.py", 1, 2);
    const std::string db = (dir.path / "paths.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    if (!store) return;
    struct Case {
        const char* name;
        std::optional<std::string_view> project;
        const char* expected;
    };
    const Case cases[] = {
        // The file at the root, not the vendored one of the same name.
        {"a.py", std::nullopt, "found p::a.py::__file__"},
        {"a.py", "p", "found p::a.py::__file__"},
        {"vendor/a.py", std::nullopt, "found p::vendor/a.py::__file__"},
        {"./vendor/a.py", "p", "found p::vendor/a.py::__file__"},
        // A folder by a path with "/"; a bare name stays a name.
        {"vendor/api", "p", "found p::__folder__::vendor/api"},
        {"vendor/api/", std::nullopt, "found p::__folder__::vendor/api"},
        {"api", "p", "found p::vendor/a.py::api"},
        {"vendor/b.qqq", "p", "unknown:"},
    };
    for (const Case& c : cases) {
        const std::string got = resolve(*store, c.name, c.project);
        if (got != c.expected) check::fail(__FILE__, __LINE__, std::string(c.name) + ": got \"" + got + "\"");
    }
}

TEST(ambiguous_names_keep_the_first_ten_and_count_all) {
    TempDir dir;
    CodeGraph g("p", 1);
    for (int i = 0; i < 25; ++i) {
        const std::string file = "m" + std::to_string(100 + i) + ".py";
        g.add_node(i % 5 == 0 ? NodeLabel::Function : NodeLabel::Method, "save", "p::" + file + "::C.save", file, 1, 1);
    }
    const std::string db = (dir.path / "many.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    auto resolved = resolve_node_name(*store, "save", std::nullopt);
    CHECK(resolved && resolved->outcome == NameOutcome::Ambiguous);
    if (!resolved || resolved->outcome != NameOutcome::Ambiguous) return;
    CHECK_EQ(resolved->total, std::uint64_t{25});
    CHECK_EQ(resolved->candidates.size(), kShownCandidates);
    // The five functions first, then methods in store order.
    CHECK_EQ(resolved->candidates[0].qualified_name, std::string("p::m100.py::C.save"));
    CHECK_EQ(resolved->candidates[4].qualified_name, std::string("p::m120.py::C.save"));
    CHECK_EQ(resolved->candidates[5].qualified_name, std::string("p::m101.py::C.save"));
    CHECK(resolved->candidates[4].label == NodeLabel::Function && resolved->candidates[5].label == NodeLabel::Method);
    CHECK_EQ(*resolved->candidates[0].file_path, std::string("m100.py"));
}

TEST(the_modules_short_name_rule_keeps_the_best_by_rank) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto store = open_store(db);
    CHECK(store.has_value());
    if (!store) return;
    const std::pair<const char*, const char*> cases[] = {
        {"save", "p::b.py::save"},         // Function before the Methods
        {"User", "p::a.py::User"},         // exact, though "User.save" holds it too
        {"regis", "p::b.py::registry"},    // partial: Function before Class
        {"User.save", ""},                 // names only: no tail rule here
        {"x::y", "x::y"},                  // qualified names pass as they are
        {"nothing", ""},
    };
    for (const auto& [name, expected] : cases) {
        auto got = resolve_function_name(*store, name);
        CHECK(got.has_value());
        if (got && got->value_or("") != expected)
            check::fail(__FILE__, __LINE__, std::string(name) + ": got \"" + got->value_or("") + "\"");
    }
}

TEST(label_ranks_order_function_method_class_then_the_rest) {
    CHECK(label_rank(NodeLabel::Function) < label_rank(NodeLabel::Method));
    CHECK(label_rank(NodeLabel::Method) < label_rank(NodeLabel::Class));
    for (NodeLabel other : {NodeLabel::Project, NodeLabel::Folder, NodeLabel::File, NodeLabel::Interface,
                            NodeLabel::Route, NodeLabel::Test})
        CHECK_EQ(label_rank(other), 3);
}

CHECK_MAIN
