// Stored nodes and edges read in place (decode_node_view, decode_edge_view
// in codec.h): the texts point into the encoded bytes and are valid as long
// as those are. A scan that keeps few records turns only those into Nodes or
// Edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/graph.h"

namespace mivora {

// A checked property map still in its encoding: count pairs of texts.
struct EncodedProperties {
    std::uint64_t count = 0;
    std::string_view pairs;
};

struct NodeView {
    std::uint64_t id = 0;
    NodeLabel label = NodeLabel::Project;
    std::string_view name;
    std::string_view qualified_name;
    std::optional<std::string_view> file_path;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    EncodedProperties properties;
};

struct EdgeView {
    std::uint64_t source_id = 0;
    std::uint64_t target_id = 0;
    EdgeType edge_type = EdgeType::ContainsFile;
    std::optional<double> confidence;
    EncodedProperties properties;
};

// Owned copies. Every text is copied once; a key that occurs twice keeps
// the value read last.
Node to_node(const NodeView& view);
Edge to_edge(const EdgeView& view);

}  // namespace mivora
