// Fans and shortest paths over a small call graph:
//   f -> g, f -> h, g -> k, h -> k, x -> f, g -> f, f -> (id 99, never stored)
#include <cstdint>
#include <filesystem>
#include <stdlib.h>

#include "check.h"
#include "temp_dir.h"
#include "query/trace.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

std::string qn(const char* name) { return std::string("p::m.py::") + name; }

std::string write_fixture(const TempDir& dir) {
    CodeGraph g("p", 1);
    auto fn = [&](const char* name) { return g.add_node(NodeLabel::Function, name, qn(name), "m.py", 1, 1); };
    const auto f = fn("f"), gg = fn("g"), h = fn("h"), k = fn("k"), x = fn("x");
    for (auto [s, t] : {std::pair{f, gg}, {f, h}, {gg, k}, {h, k}, {x, f}, {gg, f}, {f, std::uint64_t{99}}})
        g.add_edge(Edge{s, t, EdgeType::Calls, 0.5, {}});
    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// "name@depth<source" per entry, "-" for the start's missing edge.
std::string show(const Result<std::vector<TraceEntry>>& entries) {
    if (!entries) return "<error " + entries.error().message() + ">";
    std::string out;
    for (const TraceEntry& e : *entries) {
        if (!out.empty()) out += ' ';
        out += e.node.name + "@" + std::to_string(e.depth);
        out += e.edge ? "<" + std::to_string(e.edge->source_id) + ">" + std::to_string(e.edge->target_id) : "-";
        if (e.body) out += "!body";
    }
    return out;
}

}  // namespace

TEST(fans_follow_direction_depth_and_first_edge) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    struct Case {
        std::string start;
        const char* direction;
        std::uint32_t depth;
        const char* expected;
    };
    const Case cases[] = {
        {qn("f"), "outbound", 1, "f@0- g@1<1>2 h@1<1>3"},  // the missing node 99 is skipped
        {qn("f"), "outbound", 2, "f@0- g@1<1>2 h@1<1>3 k@2<2>4"},
        {qn("f"), "inbound", 1, "f@0- x@1<5>1 g@1<2>1"},
        // g is both callee and caller of f: listed once, by the outgoing edge seen first
        {qn("f"), "both", 1, "f@0- g@1<1>2 h@1<1>3 x@1<5>1"},
        {qn("k"), "inbound", UINT32_MAX, "k@0- g@1<2>4 h@1<3>4 f@2<1>2 x@3<5>1"},
        {qn("f"), "both", 0, "f@0-"},
        {qn("f"), "Both", 3, "f@0-"},
        {qn("f"), "sideways", 3, "f@0-"},
        {"f", "both", 3, ""},  // short names are not looked up by trace_fan
        {qn("nope"), "both", 3, ""},
    };
    for (const Case& c : cases) {
        const std::string got = show(trace_fan(db, c.start, direction_from_name(c.direction), c.depth));
        if (got != c.expected)
            check::fail(__FILE__, __LINE__, c.start + " " + c.direction + ": got \"" + got + "\"");
    }
}

TEST(fan_entries_carry_the_stored_node_and_edge) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto fan = trace_fan(db, qn("x"), Direction::Outbound, 1);
    CHECK(fan && fan->size() == 2);
    if (!fan || fan->size() != 2) return;
    CHECK_EQ((*fan)[1].node.qualified_name, qn("f"));
    CHECK((*fan)[1].edge && (*fan)[1].edge->edge_type == EdgeType::Calls && (*fan)[1].edge->confidence == 0.5);
    CHECK(!(*fan)[0].body && !(*fan)[1].body);
}

TEST(paths_are_shortest_with_stored_order_ties) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    struct Case {
        const char* from;
        const char* to;
        std::uint32_t max_depth;
        const char* expected;
    };
    const Case cases[] = {
        {"f", "k", 5, "f@0- g@1<1>2 k@2<2>4"},  // via g, not h: g's edge is stored first
        {"x", "k", 3, "x@0- f@1<5>1 g@2<1>2 k@3<2>4"},
        {"x", "k", 2, ""},
        {"x", "k", UINT32_MAX, "x@0- f@1<5>1 g@2<1>2 k@3<2>4"},
        {"f", "g", 1, "f@0- g@1<1>2"},
        {"f", "g", 0, ""},
        {"f", "f", 5, "f@0- g@1<1>2 f@2<2>1"},  // a cycle back to the start
        {"f", "f", 1, ""},
        {"k", "f", 5, ""},  // only outgoing edges are followed
        {"f", "x", 5, ""},  // x calls f, f does not reach x
        {"f", "nope", 5, ""},
    };
    for (const Case& c : cases) {
        const std::string got = show(trace_path(db, qn(c.from), qn(c.to), c.max_depth));
        if (got != c.expected)
            check::fail(__FILE__, __LINE__,
                        std::string(c.from) + "->" + c.to + " max " + std::to_string(c.max_depth) + ": got \"" + got +
                            "\"");
    }
}

CHECK_MAIN
