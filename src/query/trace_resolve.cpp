#include <algorithm>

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

// The best-ranked candidate; the earliest in store order among equals.
const Node* best_ranked(const std::vector<const Node*>& candidates) {
    const Node* best = nullptr;
    for (const Node* node : candidates)
        if (!best || label_rank(node->label) < label_rank(best->label)) best = node;
    return best;
}

}  // namespace

Result<std::optional<std::string>> resolve_function_name(GraphStore& store, const std::string& function_name) {
    if (function_name.find("::") != std::string::npos) return std::optional<std::string>{function_name};

    auto nodes = store.all_nodes();
    if (!nodes) return std::unexpected(std::move(nodes.error()));

    std::vector<const Node*> candidates;
    for (const Node& node : *nodes)
        if (node.name == function_name) candidates.push_back(&node);
    if (candidates.empty()) {
        const std::string needle = to_lower_full(function_name);
        for (const Node& node : *nodes)
            if (to_lower_full(node.name).find(needle) != std::string::npos) candidates.push_back(&node);
    }
    if (candidates.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{best_ranked(candidates)->qualified_name};
}

}  // namespace mivora
