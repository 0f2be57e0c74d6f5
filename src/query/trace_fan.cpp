// The breadth-first fan, the lookup of a short function name, and the bodies
// attached to the fan's entries.
#include "query/trace_fan.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/fs.h"
#include "core/utf8.h"
#include "query/source.h"
#include "query/source_text.h"
#include "store/graph_store.h"

namespace mivora {

Result<std::vector<TraceEntry>> fan_from(GraphStore& store, const std::string& qualified_name,
                                         Direction direction, std::uint32_t depth, InterruptPoll& poll) {
    auto start = store.get_node(qualified_name);
    if (!start) return std::unexpected(std::move(start.error()));
    std::vector<TraceEntry> result;
    if (!*start) return result;

    const bool outgoing = direction == Direction::Outbound || direction == Direction::Both;
    const bool incoming = direction == Direction::Inbound || direction == Direction::Both;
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
        if (outgoing) {
            auto out = store.outgoing_edges(current.id);
            if (!out) return std::unexpected(std::move(out.error()));
            edges = std::move(*out);
        }
        if (incoming) {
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

namespace {

std::optional<std::string> read_body(const Node& node, const std::string& repo_path) {
    // A stored path that would leave the repository is never followed, nor
    // is a symbolic link that leads out of it.
    if (!is_safe_relative_path(*node.file_path)) return std::nullopt;
    auto text = read_file_utf8_beneath(repo_path, *node.file_path);
    if (!text || !*text) return std::nullopt;
    const std::vector<std::string_view> lines = split_lines(**text);
    const std::size_t begin = first_line_index(node.line_start);
    const std::size_t end = std::min<std::size_t>(node.line_end, lines.size());
    if (begin >= end) return std::nullopt;
    return join_lines(lines, begin, end);
}

}  // namespace

bool attach_bodies(std::vector<TraceEntry>& entries, const std::string& repo_path, InterruptPoll& poll) {
    for (TraceEntry& entry : entries) {
        if (poll.stop()) return false;
        if (entry.node.file_path) entry.body = read_body(entry.node, repo_path);
    }
    return true;
}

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
