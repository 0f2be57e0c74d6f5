// File weights: nodes counted by their file, calls by the files of their ends.
#include "query/file_weights.h"

#include <algorithm>
#include <unordered_map>

#include "store/graph_store.h"

namespace mivora {

Result<std::vector<FileWeight>> file_weights(GraphStore& store, const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    std::vector<FileWeight> weights;
    std::unordered_map<std::string, std::uint32_t> file_index;  // path -> weights
    std::unordered_map<std::uint64_t, std::uint32_t> file_of;   // node id -> weights
    bool stopped = false;
    auto nodes = store.visit_nodes([&](const NodeView& node) {
        // Once an interrupt is seen, every later node is skipped, so the rest of the visit does
        // almost no work; nodes without a file path get no entry.
        if (stopped || (stopped = poll.stop()) || !node.file_path) return;
        // A new path gets the next index: the first path seen gets 0, the next new one 1.
        const auto [at, added] =
            file_index.try_emplace(std::string(*node.file_path), static_cast<std::uint32_t>(weights.size()));
        if (added) weights.push_back(FileWeight{std::string(*node.file_path)});
        // The node scan must come before the edge scan, because edges find their files through
        // this map.
        file_of.emplace(node.id, at->second);
        if (node.label != NodeLabel::File) ++weights[at->second].definitions;
    });
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto edges = store.visit_edges([&](const EdgeView& edge) {
        if (stopped || (stopped = poll.stop()) || edge.edge_type != EdgeType::Calls) return;
        if (const auto from = file_of.find(edge.source_id); from != file_of.end()) ++weights[from->second].calls;
        // A call inside one file counts once in its calls and once in its called; an end with no
        // file path is not counted.
        if (const auto to = file_of.find(edge.target_id); to != file_of.end()) ++weights[to->second].called;
    });
    if (!edges) return std::unexpected(std::move(edges.error()));
    if (stopped) return std::unexpected(CoreError::interrupted());
    // Sorting breaks the stored indices, but the maps are no longer used.
    std::ranges::sort(weights, {}, &FileWeight::file_path);
    return weights;
}

}  // namespace mivora
