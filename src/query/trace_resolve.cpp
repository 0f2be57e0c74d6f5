#include "core/utf8.h"
#include "query/trace_fan.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

int label_rank(NodeLabel label) {
    switch (label) {
        case NodeLabel::Function: return 0;
        case NodeLabel::Method: return 1;
        case NodeLabel::Class: return 2;
        default: return 3;
    }
}

// The best-ranked candidate seen so far; the earliest in store order among
// equals.
struct BestCandidate {
    std::optional<std::string> qualified_name;
    int rank = 0;

    void offer(const NodeView& node) {
        const int node_rank = label_rank(node.label);
        if (qualified_name && node_rank >= rank) return;
        qualified_name.emplace(node.qualified_name);
        rank = node_rank;
    }
};

}  // namespace

Result<std::optional<std::string>> resolve_function_name(GraphStore& store, const std::string& function_name) {
    if (function_name.find("::") != std::string::npos) return std::optional<std::string>{function_name};

    // Nodes named exactly so win; only without any does a case-insensitive
    // part of a name count, so that test stops once an exact match is seen.
    const std::string needle = to_lower_full(function_name);
    BestCandidate exact, partial;
    auto scanned = store.visit_nodes([&](const NodeView& node) {
        if (node.name == function_name)
            exact.offer(node);
        else if (!exact.qualified_name && to_lower_full(node.name).find(needle) != std::string::npos)
            partial.offer(node);
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return exact.qualified_name ? std::move(exact.qualified_name) : std::move(partial.qualified_name);
}

}  // namespace mivora
