// Graph counts: nodes by label and edges by type, from one scan of each table.
#include "query/graph_counts.h"

#include "store/graph_store.h"

namespace mivora {

Result<GraphCounts> graph_counts(GraphStore& store, const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    GraphCounts counts;
    bool stopped = false;
    auto nodes = store.visit_nodes([&](const NodeView& node) {
        if (stopped || (stopped = poll.stop())) return;
        ++counts.nodes[static_cast<std::size_t>(node.label)];
    });
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto edges = store.visit_edges([&](const EdgeView& edge) {
        if (stopped || (stopped = poll.stop())) return;
        ++counts.edges[static_cast<std::size_t>(edge.edge_type)];
    });
    if (!edges) return std::unexpected(std::move(edges.error()));
    if (stopped) return std::unexpected(CoreError::interrupted());
    return counts;
}

}  // namespace mivora
