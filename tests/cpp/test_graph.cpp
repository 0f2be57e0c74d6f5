// CodeGraph: ids, update in place, edge merging.
#include "check.h"
#include "graph/graph.h"

using namespace mivora;

namespace {
// Builds a Calls edge with default properties, so only the endpoints and confidence vary between
// cases.
Edge calls(std::uint64_t from, std::uint64_t to, std::optional<double> confidence) {
    Edge edge;
    edge.source_id = from;
    edge.target_id = to;
    edge.edge_type = EdgeType::Calls;
    edge.confidence = confidence;
    return edge;
}
}  // namespace

TEST(ids_follow_first_addition_and_repeats_update_in_place) {
    CodeGraph graph("p", 1);
    // The arguments are label, name, qualified name, optional file path, first line and last line,
    // as the checks further down confirm.
    CHECK_EQ(graph.add_node(NodeLabel::Project, "p", "p", std::nullopt, 0, 0), 1u);
    CHECK_EQ(graph.add_node(NodeLabel::Function, "f", "p::a.py::f", "a.py", 1, 2), 2u);
    CHECK(graph.set_node_property("p::a.py::f", "route_path", "/a"));
    // Adding the same qualified name again returns its existing id 2. It overwrites the label,
    // name, file and lines, but the route_path property set just before survives.
    CHECK_EQ(graph.add_node(NodeLabel::Method, "g", "p::a.py::f", "b.py", 5, 9), 2u);
    // The repeated addition consumed no id, so the next new node gets 3.
    CHECK_EQ(graph.add_node(NodeLabel::Class, "C", "p::a.py::C", "a.py", 3, 4), 3u);
    const Node* node = graph.node_by_qualified_name("p::a.py::f");
    CHECK(node != nullptr);
    CHECK(node->label == NodeLabel::Method);
    CHECK_EQ(node->name, std::string("g"));
    CHECK_EQ(*node->file_path, std::string("b.py"));
    CHECK_EQ(node->line_start, 5u);
    CHECK_EQ(node->line_end, 9u);
    CHECK_EQ(*node->properties.find("route_path"), std::string("/a"));
    CHECK_EQ(graph.nodes().size(), std::size_t{3});
    CHECK(graph.node_by_id(3) == graph.node_by_qualified_name("p::a.py::C"));
    CHECK(graph.node_by_id(4) == nullptr);
    // Setting a property on an unknown qualified name changes nothing and returns false.
    CHECK(!graph.set_node_property("missing", "k", "v"));
}

TEST(first_id_is_respected) {
    CodeGraph graph("p", 100);
    CHECK_EQ(graph.add_node(NodeLabel::File, "a", "a", std::nullopt, 0, 0), 100u);
    CHECK_EQ(graph.next_id(), 101u);
}

// add_edge returns true for a new edge and false when an edge with the same source, target and
// type already exists. The confidences are then merged as these cases show.
TEST(duplicate_edges_merge_to_the_higher_confidence) {
    struct Case {
        std::optional<double> first, second, merged;
    };
    // When both confidences are set, the larger is kept. A set value wins over an absent one, and
    // two absent values stay absent.
    const Case cases[] = {
        {std::nullopt, 0.4, 0.4}, {0.9, 0.4, 0.9}, {0.4, 0.9, 0.9}, {0.7, std::nullopt, 0.7},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CodeGraph graph("p", 1);
        CHECK(graph.add_edge(calls(1, 2, c.first)));
        CHECK(!graph.add_edge(calls(1, 2, c.second)));
        CHECK_EQ(graph.edges().size(), std::size_t{1});
        CHECK(graph.edges()[0].confidence == c.merged);
    }
}

TEST(edges_appended_unlooked_still_merge_with_later_additions) {
    CodeGraph graph("p", 1);
    // Passing false for indexed lets append_new_edge skip the duplicate lookup while the three
    // SimilarTo edges go in.
    graph.reserve_edges(3, /*indexed=*/false);
    for (std::uint64_t target : {2, 3, 4}) graph.append_new_edge(Edge{1, target, EdgeType::SimilarTo, std::nullopt, {}});
    CHECK(graph.add_edge(calls(1, 3, 0.5)));  // another type: a new edge
    Edge again{1, 3, EdgeType::SimilarTo, 0.8, {}};
    // The lookup still finds the appended 1→3 edge at index 1, and its missing confidence becomes
    // 0.8.
    CHECK(!graph.add_edge(again));  // the appended edge is found and merged
    CHECK(graph.add_edge(Edge{1, 5, EdgeType::SimilarTo, std::nullopt, {}}));
    // Three appended edges, the Calls edge and the new 1→5 edge make five.
    CHECK_EQ(graph.edges().size(), std::size_t{5});
    CHECK(graph.edges()[1].confidence == 0.8);
    graph.append_new_edge(Edge{2, 3, EdgeType::SimilarTo, std::nullopt, {}});
    // An edge appended after add_edge calls have already happened is still found by a later
    // add_edge.
    CHECK(!graph.add_edge(Edge{2, 3, EdgeType::SimilarTo, std::nullopt, {}}));  // appended after an indexing
    CHECK_EQ(graph.edges().size(), std::size_t{6});
}

TEST(edge_keys_include_the_type_and_ids_need_not_exist) {
    CodeGraph graph("p", 1);
    // A self-loop is accepted, and none of these ids belong to added nodes.
    CHECK(graph.add_edge(calls(7, 7, 0.5)));
    Edge contains = calls(1, 2, std::nullopt);
    contains.edge_type = EdgeType::ContainsFile;
    CHECK(graph.add_edge(contains));
    CHECK(graph.add_edge(calls(1, 2, 0.5)));
    Edge with_props = calls(1, 2, 0.1);
    with_props.properties.set("k", "v");
    // The merge copies the new edge's properties onto edge 2 but keeps its confidence of 0.5,
    // because 0.5 is higher than 0.1.
    CHECK(!graph.add_edge(with_props));
    CHECK_EQ(graph.edges().size(), std::size_t{3});
    CHECK_EQ(*graph.edges()[2].properties.find("k"), std::string("v"));
    CHECK_EQ(*graph.edges()[2].confidence, 0.5);
    // The key is the source id, the target id and an upper-case type name, joined by colons.
    CHECK_EQ(edge_key(10, 2, EdgeType::Calls), std::string("10:2:CALLS"));
}

TEST(label_and_edge_type_names) {
    CHECK_EQ(label_name(NodeLabel::Interface), std::string_view("Interface"));
    CHECK(label_from_name("Function") == NodeLabel::Function);
    // Label lookup is case-sensitive, and unknown names give an empty result.
    CHECK(!label_from_name("function"));
    CHECK(!label_from_name("Widget"));
    // Each edge type has two spellings: an upper snake-case stored name and a camel-case record
    // name.
    CHECK_EQ(edge_type_stored_name(EdgeType::TestsFile), std::string_view("TESTS_FILE"));
    CHECK_EQ(edge_type_record_name(EdgeType::DataFlows), std::string_view("DataFlows"));
    CHECK_EQ(edge_type_stored_name(EdgeType::CoChanged), std::string_view("CO_CHANGED"));
}

CHECK_MAIN
