// The filtered traversal (budget, left-out counts, the ids-only count past
// the budget) and the filtered shortest path.
#include "query/traverse.h"

#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>

#include "store/graph_store.h"

namespace mivora {

EdgeTypeSet edge_type_set(std::initializer_list<EdgeType> types) {
    EdgeTypeSet set;
    for (EdgeType type : types) set.set(static_cast<std::size_t>(type));
    return set;
}

EdgeTypeSet default_traversal_edges() {
    EdgeTypeSet set;
    for (EdgeType type : kDefaultTraversalEdges) set.set(static_cast<std::size_t>(type));
    return set;
}

EdgeTypeSet every_edge_type() { return EdgeTypeSet().set(); }

bool judged_by_confidence(EdgeType type) { return type == EdgeType::Calls; }

bool EdgeFilter::below_confidence(const Edge& edge) const {
    return min_confidence > 0 && judged_by_confidence(edge.edge_type) && edge.confidence &&
           *edge.confidence < min_confidence;
}

bool reached_forwards(const TraceEntry& entry) { return entry.edge && entry.edge->target_id == entry.node.id; }

namespace {

bool follows_type(const EdgeFilter& filter, EdgeType type) { return filter.types.test(static_cast<std::size_t>(type)); }

// The type's edges must be read to know whether the filter follows them.
bool needs_record(const EdgeFilter& filter, EdgeType type) {
    return filter.min_confidence > 0 && judged_by_confidence(type);
}

std::uint64_t neighbour_of(std::uint64_t current, std::uint64_t source_id, std::uint64_t target_id) {
    return source_id == current ? target_id : source_id;
}

struct KeyPartsHash {
    std::size_t operator()(const EdgeKeyParts& parts) const {
        std::uint64_t h = parts.source_id * 0x9E3779B97F4A7C15ULL;
        h ^= parts.target_id + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(parts.type));
    }
};

// Counts each left-out edge once. Only a walk in both directions can see an
// edge twice (from its source and from its target), so only it remembers
// the edges counted.
class LeftOutCounter {
public:
    explicit LeftOutCounter(bool both_directions) : remember_(both_directions) {}

    void unfollowed_type(const EdgeKeyParts& edge) {
        if (first_time(edge)) ++counts_.by_type[static_cast<std::size_t>(edge.type)];
    }
    void below_confidence(const EdgeKeyParts& edge) {
        if (first_time(edge)) ++counts_.below_confidence;
    }
    LeftOut take() { return counts_; }

private:
    bool first_time(const EdgeKeyParts& edge) { return !remember_ || counted_.insert(edge).second; }

    bool remember_;
    std::unordered_set<EdgeKeyParts, KeyPartsHash> counted_;
    LeftOut counts_;
};

EdgeKeyParts parts_of(const Edge& edge) { return EdgeKeyParts{edge.source_id, edge.target_id, edge.edge_type}; }

class Walk {
public:
    Walk(GraphStore& store, const TraverseOptions& options, InterruptPoll& poll)
        : store_(store), options_(options), poll_(poll), left_out_(options.direction == Direction::Both) {}

    Result<Traversal> run(std::string_view start_qualified_name) {
        auto start = store_.get_node(start_qualified_name);
        if (!start) return std::unexpected(std::move(start.error()));
        if (!*start) return Traversal{};
        visited_.insert((*start)->id);
        queue_.push_back({(*start)->id, 0, true});
        result_.entries.push_back(TraceEntry{std::move(**start), std::nullopt, 0, std::nullopt});

        const bool outgoing = options_.direction == Direction::Outbound || options_.direction == Direction::Both;
        const bool incoming = options_.direction == Direction::Inbound || options_.direction == Direction::Both;
        while (!queue_.empty()) {
            if (poll_.stop()) return std::unexpected(CoreError::interrupted());
            const Pending current = queue_.front();
            queue_.pop_front();
            if (current.depth >= options_.depth) continue;  // so depth + 1 below cannot overflow
            for (const bool forwards : {true, false}) {
                if (forwards ? !outgoing : !incoming) continue;
                auto stepped = step(current, forwards);
                if (!stepped) return std::unexpected(std::move(stepped.error()));
            }
        }
        result_.left_out = left_out_.take();
        return std::move(result_);
    }

private:
    struct Pending {
        std::uint64_t id;
        std::uint32_t depth;
        bool shown;  // its node is an entry; otherwise only counted in more
    };

    Result<std::vector<Edge>> listed(std::uint64_t id, bool forwards,
                                     const std::function<bool(std::string_view)>& wanted) {
        return forwards ? store_.outgoing_edges_where(id, wanted) : store_.incoming_edges_where(id, wanted);
    }

    bool budget_spent() const {
        return options_.limit != 0 && result_.entries.size() - 1 >= options_.limit;
    }

    // A node past the budget: counted, and walked on by ids alone.
    void count_more(std::uint64_t id, std::uint32_t depth) {
        if (!visited_.insert(id).second) return;
        ++result_.more;
        queue_.push_back({id, depth, false});
    }

    // Reads the edges of one node on one side. Edges of types not followed
    // are counted from their keys (at shown nodes) and never read. Once the
    // budget is spent, followed edges are read only when a minimum confidence
    // must judge them: the others name their far end in their keys. A key
    // that does not parse is read: its record decides, and fails the read
    // when it is damaged.
    Result<void> step(const Pending& current, bool forwards) {
        const bool counting = budget_spent();
        next_ids_.clear();
        auto edges = listed(current.id, forwards, [&](std::string_view key) {
            const auto parts = parse_edge_key(key);
            if (!parts) return true;
            if (!follows_type(options_.filter, parts->type)) {
                if (current.shown) left_out_.unfollowed_type(*parts);
                return false;
            }
            if (!counting || needs_record(options_.filter, parts->type)) return true;
            next_ids_.push_back(neighbour_of(current.id, parts->source_id, parts->target_id));
            return false;
        });
        if (!edges) return std::unexpected(std::move(edges.error()));
        for (Edge& edge : *edges) {
            if (poll_.stop()) return std::unexpected(CoreError::interrupted());
            if (!follows_type(options_.filter, edge.edge_type)) {
                if (current.shown) left_out_.unfollowed_type(parts_of(edge));
                continue;
            }
            if (options_.filter.below_confidence(edge)) {
                if (current.shown) left_out_.below_confidence(parts_of(edge));
                continue;
            }
            const std::uint64_t next = neighbour_of(current.id, edge.source_id, edge.target_id);
            if (budget_spent()) {
                count_more(next, current.depth + 1);
                continue;
            }
            if (!visited_.insert(next).second) continue;
            auto node = store_.get_node_by_id(next);
            if (!node) return std::unexpected(std::move(node.error()));
            if (!*node) continue;  // stays visited
            result_.entries.push_back(TraceEntry{std::move(**node), std::move(edge), current.depth + 1, std::nullopt});
            queue_.push_back({next, current.depth + 1, true});
        }
        for (std::uint64_t next : next_ids_) count_more(next, current.depth + 1);
        return {};
    }

    GraphStore& store_;
    const TraverseOptions& options_;
    InterruptPoll& poll_;
    LeftOutCounter left_out_;
    std::unordered_set<std::uint64_t> visited_;
    std::deque<Pending> queue_;
    std::vector<std::uint64_t> next_ids_;
    Traversal result_;
};

}  // namespace

Result<Traversal> traverse(GraphStore& store, std::string_view start_qualified_name, const TraverseOptions& options,
                           InterruptPoll& poll) {
    return Walk(store, options, poll).run(start_qualified_name);
}

Result<Traversal> traverse(const std::string& db_path, std::string_view start_qualified_name,
                           const TraverseOptions& options, const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    InterruptPoll poll(interrupt);
    return traverse(*store, start_qualified_name, options, poll);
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

}  // namespace

Result<std::vector<TraceEntry>> shortest_path(GraphStore& store, std::string_view from_qn, std::string_view to_qn,
                                              std::uint32_t max_depth, const EdgeFilter& filter,
                                              InterruptPoll& poll) {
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
    const auto followed_key = [&filter](std::string_view key) {
        const auto parts = parse_edge_key(key);
        return !parts || follows_type(filter, parts->type);
    };

    for (std::size_t head = 0; head < reached.size(); ++head) {
        const std::uint32_t depth = reached[head].depth;
        if (depth >= max_depth) continue;  // its path already has max_depth edges
        auto edges = store.outgoing_edges_where(reached[head].node.id, followed_key);
        if (!edges) return std::unexpected(std::move(edges.error()));
        for (Edge& edge : *edges) {
            if (poll.stop()) return std::unexpected(CoreError::interrupted());
            if (!follows_type(filter, edge.edge_type) || filter.below_confidence(edge)) continue;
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

Result<std::vector<TraceEntry>> shortest_path(const std::string& db_path, std::string_view from_qn,
                                              std::string_view to_qn, std::uint32_t max_depth,
                                              const EdgeFilter& filter, const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    InterruptPoll poll(interrupt);
    return shortest_path(*store, from_qn, to_qn, max_depth, filter, poll);
}

}  // namespace mivora
