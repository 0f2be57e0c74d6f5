#include "query/trace_fan.h"

#include <deque>
#include <unordered_set>

#include "store/graph_store.h"

namespace mivora {
namespace {

struct Directions {
    bool outgoing = false;
    bool incoming = false;
};

// Only the exact lower-case names select edges; anything else follows none.
Directions parse_direction(const std::string& direction) {
    if (direction == "outbound") return {true, false};
    if (direction == "inbound") return {false, true};
    if (direction == "both") return {true, true};
    return {};
}

}  // namespace

Result<std::vector<TraceEntry>> fan_from(GraphStore& store, const std::string& qualified_name,
                                         const std::string& direction, std::uint32_t depth, InterruptPoll& poll) {
    auto start = store.get_node(qualified_name);
    if (!start) return std::unexpected(std::move(start.error()));
    std::vector<TraceEntry> result;
    if (!*start) return result;

    const Directions directions = parse_direction(direction);
    const std::uint64_t start_id = (*start)->id;
    std::unordered_set<std::uint64_t> visited{start_id};
    struct Pending {
        std::uint64_t id;
        std::uint32_t depth;
    };
    std::deque<Pending> queue{{start_id, 0}};
    result.push_back(TraceEntry{std::move(**start), std::nullopt, 0, std::nullopt});

    std::vector<Edge> edges;
    while (!queue.empty()) {
        if (poll.stop()) return std::unexpected(CoreError::interrupted());
        const Pending current = queue.front();
        queue.pop_front();
        if (current.depth >= depth) continue;  // so depth + 1 below cannot overflow

        edges.clear();
        if (directions.outgoing) {
            auto out = store.outgoing_edges(current.id);
            if (!out) return std::unexpected(std::move(out.error()));
            edges = std::move(*out);
        }
        if (directions.incoming) {
            auto in = store.incoming_edges(current.id);
            if (!in) return std::unexpected(std::move(in.error()));
            edges.insert(edges.end(), std::make_move_iterator(in->begin()), std::make_move_iterator(in->end()));
        }

        for (Edge& edge : edges) {
            if (poll.stop()) return std::unexpected(CoreError::interrupted());
            const std::uint64_t neighbour = edge.source_id == current.id ? edge.target_id : edge.source_id;
            if (!visited.insert(neighbour).second) continue;
            auto node = store.get_node_by_id(neighbour);
            if (!node) return std::unexpected(std::move(node.error()));
            if (!*node) continue;  // stays visited
            result.push_back(TraceEntry{std::move(**node), std::move(edge), current.depth + 1, std::nullopt});
            queue.push_back({neighbour, current.depth + 1});
        }
    }
    return result;
}

}  // namespace mivora
