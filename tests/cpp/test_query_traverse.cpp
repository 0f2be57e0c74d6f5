// The filtered traversal and shortest path over a small graph with a hub:
//   c0..c3 -CALLS 0.9-> h;  h -CALLS 0.9-> y;  h -CALLS 0.4-> x;  y -CALLS-> z
//   h -SIMILAR_TO-> s1;  s2 -SIMILAR_TO-> h;  c0 -SIMILAR_TO-> c1;  h -SIMILAR_TO-> h
//   file -CONTAINS_FILE-> h, x, y;  h -CALLS-> (id 99, never stored)
#include <cstdint>
#include <string>

#include "check.h"
#include "temp_dir.h"
#include "query/trace.h"
#include "query/traverse.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

std::string qn(const std::string& name) { return "p::m.py::" + name; }

std::string write_fixture(const TempDir& dir) {
    CodeGraph g("p", 1);
    auto fn = [&](const std::string& name) { return g.add_node(NodeLabel::Function, name, qn(name), "m.py", 1, 2); };
    const auto h = fn("h"), x = fn("x"), y = fn("y"), z = fn("z"), s1 = fn("s1"), s2 = fn("s2");
    const auto file = g.add_node(NodeLabel::File, "m.py", "p::m.py", "m.py", 0, 0);
    std::uint64_t callers[4];
    for (int i = 0; i < 4; ++i) callers[i] = fn("c" + std::to_string(i));
    for (auto caller : callers) g.add_edge(Edge{caller, h, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{h, y, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{h, x, EdgeType::Calls, 0.4, {}});
    g.add_edge(Edge{y, z, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{h, 99, EdgeType::Calls, 0.9, {}});
    for (auto [s, t] : {std::pair{h, s1}, {s2, h}, {callers[0], callers[1]}, {h, h}})
        g.add_edge(Edge{s, t, EdgeType::SimilarTo, std::nullopt, {}});
    for (auto t : {h, x, y}) g.add_edge(Edge{file, t, EdgeType::ContainsFile, std::nullopt, {}});
    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// "name@depth" per entry, with ">" for an entry reached forwards, "<" backwards.
std::string names(const std::vector<TraceEntry>& entries) {
    std::string out;
    for (const TraceEntry& e : entries) {
        if (!out.empty()) out += ' ';
        out += e.edge ? (reached_forwards(e) ? ">" : "<") : "";
        out += e.node.name + "@" + std::to_string(e.depth);
    }
    return out;
}

std::string left_out_text(const LeftOut& left_out) {
    std::string out;
    for (std::size_t i = 0; i < kEdgeTypeCount; ++i)
        if (left_out.by_type[i])
            out += std::string(edge_type_stored_name(static_cast<EdgeType>(i))) + "=" +
                   std::to_string(left_out.by_type[i]) + " ";
    return out + "below=" + std::to_string(left_out.below_confidence);
}

struct Walked {
    std::string entries;
    std::string left_out;
    std::uint64_t more;
};

Walked walk(const std::string& db, const std::string& start, TraverseOptions options) {
    auto walked = traverse(db, qn(start), options);
    if (!walked) return {"<error " + walked.error().message() + ">", "", 0};
    return {names(walked->entries), left_out_text(walked->left_out), walked->more};
}

TraverseOptions options(Direction direction, std::uint32_t depth, EdgeTypeSet types, double min_confidence = 0,
                        std::uint64_t limit = 0) {
    TraverseOptions o;
    o.direction = direction;
    o.depth = depth;
    o.filter.types = types;
    o.filter.min_confidence = min_confidence;
    o.limit = limit;
    return o;
}

}  // namespace

TEST(traversal_follows_only_the_chosen_types_and_counts_the_rest_once) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    const EdgeTypeSet calls = edge_type_set({EdgeType::Calls});
    struct Case {
        const char* start;
        TraverseOptions options;
        const char* entries;
        const char* left_out;
        std::uint64_t more;
    };
    const Case cases[] = {
        // The hub's calls both ways; its similar links (the self-loop once),
        // and its containment, counted by type.
        {"h", options(Direction::Both, 1, default_traversal_edges()), "h@0 >y@1 >x@1 <c0@1 <c1@1 <c2@1 <c3@1",
         "CONTAINS_FILE=1 SIMILAR_TO=3 below=0", 0},
        // Outbound only: what h lists as a source.
        {"h", options(Direction::Outbound, 1, calls), "h@0 >y@1 >x@1", "SIMILAR_TO=2 below=0", 0},
        // c0 -SIMILAR_TO-> c1 is seen from both of its ends, and counted once.
        {"h", options(Direction::Both, 2, calls), "h@0 >y@1 >x@1 <c0@1 <c1@1 <c2@1 <c3@1 >z@2",
         "CONTAINS_FILE=3 SIMILAR_TO=4 below=0", 0},
        // Below the confidence: not followed, and counted apart.
        {"h", options(Direction::Outbound, 2, calls, 0.5), "h@0 >y@1 >z@2", "SIMILAR_TO=2 below=1", 0},
        // Only similarity: the callers stay out.
        {"h", options(Direction::Both, 1, edge_type_set({EdgeType::SimilarTo})), "h@0 >s1@1 <s2@1",
         "CONTAINS_FILE=1 CALLS=7 below=0", 0},
        // The budget: two nodes shown, the other five ends within depth 1
        // counted (99 among them: past the budget, nodes are not read).
        {"h", options(Direction::Both, 1, calls, 0, 2), "h@0 >y@1 >x@1", "CONTAINS_FILE=1 SIMILAR_TO=3 below=0", 5},
        // Past the budget, the walk goes on to its depth, counting each node
        // once (z too); edges are left out only at shown nodes (h, y).
        {"h", options(Direction::Both, 3, calls, 0, 1), "h@0 >y@1", "CONTAINS_FILE=2 SIMILAR_TO=3 below=0", 7},
        // ... and a minimum confidence still judges the CALLS edges there.
        {"c0", options(Direction::Outbound, 3, calls, 0.5, 1), "c0@0 >h@1", "SIMILAR_TO=3 below=1", 3},
        {"h", options(Direction::Both, 0, calls), "h@0", "below=0", 0},
        {"h", options(Direction::None, 3, calls), "h@0", "below=0", 0},
        {"nope", options(Direction::Both, 3, calls), "", "below=0", 0},
    };
    for (const Case& c : cases) {
        const Walked got = walk(db, c.start, c.options);
        if (got.entries != c.entries || got.left_out != c.left_out || got.more != c.more)
            check::fail(__FILE__, __LINE__,
                        std::string(c.start) + ": got \"" + got.entries + "\" [" + got.left_out + "] more " +
                            std::to_string(got.more));
    }
}

TEST(traversal_of_every_type_is_the_modules_fan) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    for (const char* start : {"h", "c0", "z", "s2"})
        for (Direction direction : {Direction::Both, Direction::Outbound, Direction::Inbound})
            for (std::uint32_t depth : {1u, 2u, 5u}) {
                auto fan = trace_fan(db, qn(start), direction, depth);
                auto walked = traverse(db, qn(start), options(direction, depth, every_edge_type()));
                CHECK(fan && walked);
                if (!fan || !walked) continue;
                CHECK_EQ(names(walked->entries), names(*fan));
                CHECK_EQ(left_out_text(walked->left_out), std::string("below=0"));
                CHECK_EQ(walked->more, std::uint64_t{0});
            }
}

TEST(shortest_path_follows_the_chosen_types) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    InterruptPoll poll(Interrupt{});
    auto store = open_store(db);
    CHECK(store.has_value());
    if (!store) return;
    const EdgeTypeSet calls = edge_type_set({EdgeType::Calls});
    struct Case {
        const char* from;
        const char* to;
        EdgeTypeSet types;
        double min_confidence;
        const char* path;
    };
    const Case cases[] = {
        {"c0", "z", calls, 0, "c0@0 >h@1 >y@2 >z@3"},
        {"c0", "s1", calls, 0, ""},  // only a SIMILAR_TO edge leads there
        {"c0", "s1", every_edge_type(), 0, "c0@0 >h@1 >s1@2"},
        {"c0", "x", calls, 0.5, ""},
        {"c0", "x", calls, 0.4, "c0@0 >h@1 >x@2"},
        // From a node to itself: a cycle back to it, as the module's trace_path answers.
        {"h", "h", every_edge_type(), 0, "h@0 >h@1"},
    };
    for (const Case& c : cases) {
        EdgeFilter filter{c.types, c.min_confidence};
        auto path = shortest_path(*store, qn(c.from), qn(c.to), 5, filter, poll);
        CHECK(path.has_value());
        if (path && names(*path) != c.path)
            check::fail(__FILE__, __LINE__, std::string(c.from) + "->" + c.to + ": got \"" + names(*path) + "\"");
    }
}

TEST(edge_keys_read_back) {
    const EdgeKeyParts parts{12, 7, EdgeType::CoChanged};
    CHECK(parse_edge_key(edge_key(12, 7, EdgeType::CoChanged)) == parts);
    for (const char* bad : {"", "12:7", "12:7:", "x:7:CALLS", "12::CALLS", "12:7:CALLS:", "-1:7:CALLS", "12:7:calls"})
        CHECK(!parse_edge_key(bad));
}

CHECK_MAIN
