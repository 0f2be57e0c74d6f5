// trace_fan_with_body: short-name resolution and source bodies read from a
// repository on disk.
#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include "check.h"
#include "temp_dir.h"
#include "query/trace.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// The store goes out of scope on return, before any query opens db by path.
std::string write_db(const TempDir& dir, const CodeGraph& g) {
    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// Depth 0 keeps the fan to its start entry, so front() is the node the name resolved to, and with
// include_body false the /nonexistent repository is never read; an empty fan means nothing
// resolved.
std::string resolved(const std::string& db, const std::string& name) {
    auto fan = trace_fan_with_body(db, name, "/nonexistent", Direction::Both, 0, false);
    if (!fan) return "<error>";
    return fan->empty() ? "" : fan->front().node.qualified_name;
}

}  // namespace

TEST(short_names_resolve_by_rank_then_store_order) {
    TempDir dir;
    CodeGraph g("p", 1);
    g.add_node(NodeLabel::Method, "handler", "p::a.py::C.handler", "a.py", 1, 1);
    g.add_node(NodeLabel::Class, "Handler", "p::a.py::Handler", "a.py", 1, 1);
    g.add_node(NodeLabel::Function, "handler", "p::z.py::handler", "z.py", 1, 1);
    g.add_node(NodeLabel::File, "help_b.py", "p::help_b.py::__file__", "help_b.py", 0, 0);
    g.add_node(NodeLabel::Function, "help_b", "p::b.py::help_b", "b.py", 1, 1);
    g.add_node(NodeLabel::Function, "help_a", "p::c.py::help_a", "c.py", 1, 1);
    g.add_node(NodeLabel::Class, "ÄRGER", "p::d.py::ÄRGER", "d.py", 1, 1);
    const std::string db = write_db(dir, g);

    // handler resolves to the z.py Function over the a.py Method even though a.py comes first in
    // store order. HANDL has no exact match in any case, so containment that ignores case decides,
    // and it again picks the Function. p::handler holds ::, so it is looked up as given and finds
    // nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"handler", "p::z.py::handler"},     // exact names: Function over Method
        {"Handler", "p::a.py::Handler"},     // exact match wins over rank
        {"HANDL", "p::z.py::handler"},       // no exact name: case-insensitive containment
        {"help", "p::b.py::help_b"},         // equal rank: store order (b.py before c.py)
        {"ärger", "p::d.py::ÄRGER"},         // full Unicode lower-casing
        {"nothing_like_it", ""},
        {"p::z.py::handler", "p::z.py::handler"},
        {"p::handler", ""},                  // "::" names are used as given, even when absent
    };
    for (auto [name, expected] : cases) {
        const std::string got = resolved(db, name);
        if (got != expected) check::fail(__FILE__, __LINE__, std::string(name) + ": got " + got);
    }
}

TEST(bodies_follow_the_line_rules_and_stay_absent_when_unreadable) {
    TempDir dir;
    const auto repo = dir.path / "repo";
    write_file(repo / "src/m.py", "l1\nl2\nl3\nl4\nl5\nl6\n");
    write_file(repo / "src/w.py", "w1\r\nw2\r\nw3\r\n");
    write_file(repo / "bad.py", "caf\xe9\n");
    write_file(dir.path / "outside.py", "secret\n");  // readable, but outside the repository

    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::uint32_t start, end;
        std::optional<std::string> body;
    };
    const std::string outside = (dir.path / "outside.py").string();
    const std::vector<Case> cases = {
        {"three_to_five", "src/m.py", 3, 5, "l3\nl4\nl5"},
        {"past_the_end", "src/m.py", 5, 99, "l5\nl6"},
        {"from_line_zero", "src/m.py", 0, 2, "l1\nl2"},
        {"windows_lines", "src/w.py", 1, 2, "w1\nw2"},
        {"beyond_the_file", "src/m.py", 40, 50, std::nullopt},
        {"empty_range", "src/m.py", 0, 0, std::nullopt},
        {"missing_file", "gone.py", 1, 1, std::nullopt},
        {"not_utf8", "bad.py", 1, 1, std::nullopt},
        {"escapes_the_root", "../outside.py", 1, 1, std::nullopt},
        {"absolute_path", outside, 1, 1, std::nullopt},
        {"no_file", std::nullopt, 1, 1, std::nullopt},
    };
    CodeGraph g("p", 1);
    // Each node's short name is its case name, which is unique in the graph, so
    // trace_fan_with_body resolves it to that node alone.
    for (const Case& c : cases)
        g.add_node(NodeLabel::Function, c.name, std::string("p::x::") + c.name, c.file, c.start, c.end);
    const std::string db = write_db(dir, g);

    for (const Case& c : cases) {
        // No edges are stored, so even at depth 3 each fan holds only its start entry.
        auto fan = trace_fan_with_body(db, c.name, repo.string(), Direction::Both, 3, true);
        CHECK(fan && fan->size() == 1);
        if (!fan || fan->size() != 1) continue;
        if (fan->front().body != c.body)
            check::fail(__FILE__, __LINE__, std::string(c.name) + ": got " + fan->front().body.value_or("<absent>"));
    }
    // Without include_body nothing is read.
    auto plain = trace_fan_with_body(db, "three_to_five", repo.string(), Direction::Both, 3, false);
    CHECK(plain && plain->size() == 1 && !plain->front().body);
}

TEST(bodies_are_attached_to_every_entry_of_the_fan) {
    TempDir dir;
    const auto repo = dir.path / "repo";
    write_file(repo / "a.py", "def a():\n    b()\ndef b():\n    pass\n");
    CodeGraph g("p", 1);
    const auto a = g.add_node(NodeLabel::Function, "a", "p::a.py::a", "a.py", 1, 2);
    const auto b = g.add_node(NodeLabel::Function, "b", "p::a.py::b", "a.py", 3, 4);
    g.add_edge(Edge{a, b, EdgeType::Calls, 0.9, {}});
    const std::string db = write_db(dir, g);

    auto fan = trace_fan_with_body(db, "a", repo.string(), Direction::Outbound, 1, true);
    CHECK(fan && fan->size() == 2);
    if (!fan || fan->size() != 2) return;
    CHECK_EQ((*fan)[0].body.value_or(""), std::string("def a():\n    b()"));
    CHECK_EQ((*fan)[1].body.value_or(""), std::string("def b():\n    pass"));
    CHECK_EQ((*fan)[1].depth, 1u);
}

CHECK_MAIN
