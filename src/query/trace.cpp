// The trace entry points (fans, fans with bodies) and the shortest call path.
#include "query/trace.h"

#include <unordered_set>

#include "query/trace_fan.h"
#include "store/graph_store.h"

namespace mivora {

Direction direction_from_name(std::string_view name) {
    if (name == "outbound") return Direction::Outbound;
    if (name == "inbound") return Direction::Inbound;
    if (name == "both") return Direction::Both;
    return Direction::None;
}

Result<std::vector<TraceEntry>> trace_fan(const std::string& db_path, const std::string& qualified_name,
                                          Direction direction, std::uint32_t depth,
                                          const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    InterruptPoll poll(interrupt);
    return fan_from(*store, qualified_name, direction, depth, poll);
}

Result<std::vector<TraceEntry>> trace_fan_with_body(const std::string& db_path, const std::string& function_name,
                                                    const std::string& repo_path, Direction direction,
                                                    std::uint32_t depth, bool include_body,
                                                    const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    Result<std::vector<TraceEntry>> entries;
    {
        auto store = open_store(db_path);
        if (!store) return std::unexpected(std::move(store.error()));
        auto start = resolve_function_name(*store, function_name);
        if (!start) return std::unexpected(std::move(start.error()));
        if (!*start) return std::vector<TraceEntry>{};
        entries = fan_from(*store, **start, direction, depth, poll);
    }  // bodies come from the repository, not the store
    if (entries && include_body && !attach_bodies(*entries, repo_path, poll))
        return std::unexpected(CoreError::interrupted());
    return entries;
}

namespace {

// One reached node of the breadth-first search. Partial paths are chains of
// parent indices instead of copies, so each step costs one record.
struct Reached {
    Node node;
    std::optional<Edge> edge;
    std::size_t parent;
    std::uint32_t depth;  // edges from the from node
};

constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

std::vector<TraceEntry> unwind(std::vector<Reached>& reached, std::size_t last, Node to_node, Edge edge) {
    std::vector<TraceEntry> path(std::size_t{reached[last].depth} + 2);
    path.back() = TraceEntry{std::move(to_node), std::move(edge), reached[last].depth + 1, std::nullopt};
    std::size_t slot = path.size() - 1;
    for (std::size_t i = last; i != kNoParent; i = reached[i].parent) {
        Reached& step = reached[i];
        path[--slot] = TraceEntry{std::move(step.node), std::move(step.edge), step.depth, std::nullopt};
    }
    return path;
}

Result<std::vector<TraceEntry>> shortest_path(GraphStore& store, const std::string& from_qn, const std::string& to_qn,
                                              std::uint32_t max_depth, InterruptPoll& poll) {
    auto from = store.get_node(from_qn);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = store.get_node(to_qn);
    if (!to) return std::unexpected(std::move(to.error()));
    if (!*from || !*to) return std::vector<TraceEntry>{};

    const std::uint64_t to_id = (*to)->id;
    std::unordered_set<std::uint64_t> visited{(*from)->id};
    // The records double as the queue: they are appended in the order the
    // partial paths would be enqueued.
    std::vector<Reached> reached;
    reached.push_back(Reached{std::move(**from), std::nullopt, kNoParent, 0});

    for (std::size_t head = 0; head < reached.size(); ++head) {
        const std::uint32_t depth = reached[head].depth;
        if (depth >= max_depth) continue;  // its path already has max_depth edges
        auto edges = store.outgoing_edges(reached[head].node.id);
        if (!edges) return std::unexpected(std::move(edges.error()));
        for (Edge& edge : *edges) {
            if (poll.stop()) return std::unexpected(CoreError::interrupted());
            const std::uint64_t next = edge.target_id;
            if (next == to_id) {
                auto node = store.get_node_by_id(next);
                if (!node) return std::unexpected(std::move(node.error()));
                if (*node) return unwind(reached, head, std::move(**node), std::move(edge));
                continue;
            }
            if (visited.contains(next) || depth + 1 >= max_depth) continue;
            visited.insert(next);
            auto node = store.get_node_by_id(next);
            if (!node) return std::unexpected(std::move(node.error()));
            if (!*node) continue;
            reached.push_back(Reached{std::move(**node), std::move(edge), head, depth + 1});
        }
    }
    return std::vector<TraceEntry>{};
}

}  // namespace

Result<std::vector<TraceEntry>> trace_path(const std::string& db_path, const std::string& from_qn,
                                           const std::string& to_qn, std::uint32_t max_depth,
                                           const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    InterruptPoll poll(interrupt);
    return shortest_path(*store, from_qn, to_qn, max_depth, poll);
}

}  // namespace mivora
