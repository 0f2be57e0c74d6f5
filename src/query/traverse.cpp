// The filtered traversal (budget, left-out counts, the ids-only count past
// the budget) and the filtered shortest path.
#include "query/traverse.h"

#include <algorithm>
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

// A set of node ids: a bitmap over the dense ids a run hands out (a bit per
// id, so a test costs no hashing or allocation), a hash set for any id far
// beyond them.
class IdSet {
public:
    bool insert(std::uint64_t id) {
        if (id >= kDenseIds) return sparse_.insert(id).second;
        const std::size_t word = static_cast<std::size_t>(id >> 6);
        if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
        const std::uint64_t bit = std::uint64_t{1} << (id & 63);
        if (bits_[word] & bit) return false;
        bits_[word] |= bit;
        return true;
    }
    bool contains(std::uint64_t id) const {
        if (id >= kDenseIds) return sparse_.contains(id);
        const std::size_t word = static_cast<std::size_t>(id >> 6);
        return word < bits_.size() && (bits_[word] >> (id & 63) & 1) != 0;
    }

private:
    static constexpr std::uint64_t kDenseIds = std::uint64_t{1} << 24;  // a bitmap of at most 2 MiB
    std::vector<std::uint64_t> bits_;
    std::unordered_set<std::uint64_t> sparse_;
};

// Counts each left-out edge once. A walk in both directions can see an edge
// from its source (in an outgoing list) and from its target (in an incoming
// one): the outgoing side counts at once, and an edge seen from its target
// waits until the end, to be counted only when its source's outgoing list
// was not read. No set of edges is kept.
class LeftOutCounter {
public:
    explicit LeftOutCounter(bool both_directions) : both_(both_directions) {}

    // type, or below the confidence when below; source_id is needed only for
    // an edge seen from its target.
    void seen(EdgeType type, bool below, bool from_source, std::uint64_t source_id) {
        if (from_source || !both_)
            count(type, below);
        else
            waiting_.push_back({source_id, type, below});
    }

    LeftOut take(const IdSet& outgoing_read) {
        for (const Waiting& edge : waiting_)
            if (!outgoing_read.contains(edge.source_id)) count(edge.type, edge.below);
        return counts_;
    }

private:
    struct Waiting {
        std::uint64_t source_id;
        EdgeType type;
        bool below;
    };

    void count(EdgeType type, bool below) {
        if (below)
            ++counts_.below_confidence;
        else
            ++counts_.by_type[static_cast<std::size_t>(type)];
    }

    bool both_;
    std::vector<Waiting> waiting_;
    LeftOut counts_;
};

class Walk {
public:
    Walk(GraphStore& store, const TraverseOptions& options, InterruptPoll& poll)
        : store_(store), options_(options), poll_(poll), left_out_(options.direction == Direction::Both) {
        for (std::size_t i = 0; i < kEdgeTypeCount; ++i)
            if (options.filter.types.test(i))
                followed_last_byte_[static_cast<unsigned char>(edge_type_stored_name(static_cast<EdgeType>(i)).back())] =
                    true;
    }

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
        result_.left_out = left_out_.take(outgoing_read_);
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
        if (!visited_.insert(id)) return;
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
        if (current.shown && forwards) outgoing_read_.insert(current.id);
        next_ids_.clear();
        auto edges = listed(current.id, forwards, [&](std::string_view key) {
            // Most keys at a counted node name types not followed, and count
            // for nothing there: one byte tells most of them apart.
            if (!current.shown && !key.empty() && !followed_last_byte_[static_cast<unsigned char>(key.back())])
                return false;
            const auto reader = EdgeKeyReader::of(key);
            const auto type = reader ? reader->type() : std::nullopt;
            if (!type) return true;
            if (!follows_type(options_.filter, *type)) {
                if (!current.shown) return false;
                if (forwards || options_.direction != Direction::Both) {
                    left_out_.seen(*type, false, forwards, 0);
                    return false;
                }
                const auto source = reader->source_id();
                if (!source) return true;
                left_out_.seen(*type, false, false, *source);
                return false;
            }
            if (!counting || needs_record(options_.filter, *type)) return true;
            const auto next = forwards ? reader->target_id() : reader->source_id();
            if (!next) return true;
            next_ids_.push_back(*next);
            return false;
        });
        if (!edges) return std::unexpected(std::move(edges.error()));
        for (Edge& edge : *edges) {
            if (poll_.stop()) return std::unexpected(CoreError::interrupted());
            const bool followed = follows_type(options_.filter, edge.edge_type);
            if (!followed || options_.filter.below_confidence(edge)) {
                if (current.shown) left_out_.seen(edge.edge_type, followed, forwards, edge.source_id);
                continue;
            }
            const std::uint64_t next = neighbour_of(current.id, edge.source_id, edge.target_id);
            if (budget_spent()) {
                count_more(next, current.depth + 1);
                continue;
            }
            if (!visited_.insert(next)) continue;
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
    IdSet visited_;
    IdSet outgoing_read_;  // shown nodes whose outgoing list was read
    std::deque<Pending> queue_;
    std::vector<std::uint64_t> next_ids_;
    // Whether a followed type's stored name ends in the byte: a key ending
    // in another names a type not followed.
    std::array<bool, 256> followed_last_byte_{};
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
        const auto reader = EdgeKeyReader::of(key);
        const auto type = reader ? reader->type() : std::nullopt;
        return !type || follows_type(filter, *type);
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
