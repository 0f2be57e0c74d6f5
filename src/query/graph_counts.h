// How many nodes of each label and edges of each type a stored graph holds.
#pragma once

#include <array>
#include <cstdint>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"

namespace mivora {

class GraphStore;

struct GraphCounts {
    std::array<std::uint64_t, kNodeLabelCount> nodes{};  // by NodeLabel discriminant
    std::array<std::uint64_t, kEdgeTypeCount> edges{};   // by EdgeType discriminant
};

// One scan of the nodes and one of the edges, reading records in place.
Result<GraphCounts> graph_counts(GraphStore& store, const Interrupt& interrupt = {});

}  // namespace mivora
