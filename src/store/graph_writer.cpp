// Writing a whole graph into the tables. Rows go in sorted by key:
// the tables are B-trees keyed by text, and appending in key order is far
// cheaper than inserting at random places. Where several rows share a key,
// only the last one in list order is written, which is what inserting in
// list order with replacement would have left.
//
// A helper thread sorts and encodes the rows while the calling thread, which
// owns the database, inserts them: the two halves cost about the same.
#include "store/graph_writer.h"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "storage/database.h"
#include "store/codec.h"
#include "store/keys.h"
#include "store/row_batches.h"
#include "store/tables.h"

namespace mivora {
namespace {

struct KeyedRow {
    std::string_view key;
    std::uint32_t position;  // in the graph's list
};

// Eight key bytes from offset as a big-endian number, zero-padded: ordering
// by it agrees with ordering by the key bytes.
std::uint64_t head_of(std::string_view key, std::size_t offset) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        head <<= 8;
        if (offset + i < key.size()) head |= static_cast<unsigned char>(key[offset + i]);
    }
    return head;
}

// Sorted by key, then list position. Keys of one table share long prefixes
// (project, path), so the eight bytes after the prefix they all share are
// compared as one number first, and most comparisons end there.
void sort_rows(std::vector<KeyedRow>& rows) {
    if (rows.size() < 2) return;
    const std::string_view first = rows.front().key;
    std::size_t shared = first.size();
    for (const KeyedRow& row : rows) {
        const std::string_view prefix = first.substr(0, shared);
        shared = static_cast<std::size_t>(std::ranges::mismatch(prefix, row.key).in1 - prefix.begin());
    }
    struct Sortable {
        std::uint64_t head;
        KeyedRow row;
    };
    std::vector<Sortable> sortable;
    sortable.reserve(rows.size());
    for (const KeyedRow& row : rows) sortable.push_back({head_of(row.key, shared), row});
    std::sort(sortable.begin(), sortable.end(), [shared](const Sortable& a, const Sortable& b) {
        if (a.head != b.head) return a.head < b.head;
        if (const int order = a.row.key.substr(shared).compare(b.row.key.substr(shared)); order != 0)
            return order < 0;
        return a.row.position < b.row.position;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = sortable[i].row;
}

// Calls visit(key, run) for every run of rows sharing one key, in key order.
template <class Visit>
Result<void> for_each_run(const std::vector<KeyedRow>& rows, Visit visit) {
    for (std::size_t begin = 0; begin < rows.size();) {
        std::size_t end = begin + 1;
        while (end < rows.size() && rows[end].key == rows[begin].key) ++end;
        if (auto done = visit(rows[begin].key, std::span(rows).subspan(begin, end - begin)); !done) return done;
        begin = end;
    }
    return {};
}

std::vector<KeyedRow> rows_of(std::span<const std::string_view> keys) {
    std::vector<KeyedRow> rows;
    rows.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) rows.push_back({keys[i], static_cast<std::uint32_t>(i)});
    sort_rows(rows);
    return rows;
}

// Reorders positions stably by bucket_of(position), a number below buckets:
// a counting sort, linear in positions and buckets.
template <class BucketOf>
void stable_bucket_sort(std::vector<std::uint32_t>& positions, std::size_t buckets, BucketOf bucket_of) {
    std::vector<std::uint32_t> start(buckets + 1, 0);
    for (const std::uint32_t position : positions) ++start[bucket_of(position) + 1];
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) start[bucket + 1] += start[bucket];
    std::vector<std::uint32_t> sorted(positions.size());
    for (const std::uint32_t position : positions) sorted[start[bucket_of(position)]++] = position;
    positions.swap(sorted);
}

std::vector<std::uint32_t> list_positions(std::size_t count) {
    std::vector<std::uint32_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = static_cast<std::uint32_t>(i);
    return positions;
}

// Graph ids are dense: the largest id of a graph's edges is then small
// enough to index a table by id. Ids far beyond the edge count are sorted by
// comparison instead.
std::optional<std::size_t> dense_id_count(const std::vector<Edge>& edges) {
    std::uint64_t max_id = 0;
    for (const Edge& edge : edges) max_id = std::max({max_id, edge.source_id, edge.target_id});
    if (max_id > edges.size() * 4 + 65536) return std::nullopt;
    return static_cast<std::size_t>(max_id) + 1;
}

// Edge positions grouped by one endpoint's id: the ids ascending, each
// group in list order.
struct EndpointRuns {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> starts;  // of each id's group in positions, then the end
    std::vector<std::uint32_t> positions;
};

template <class EndpointOf>
EndpointRuns group_by_endpoint(const std::vector<Edge>& edges, std::optional<std::size_t> dense_ids,
                               EndpointOf endpoint_of) {
    EndpointRuns runs;
    runs.positions = list_positions(edges.size());
    auto id_at = [&](std::uint32_t position) { return endpoint_of(edges[position]); };
    if (dense_ids) {
        stable_bucket_sort(runs.positions, *dense_ids, [&](std::uint32_t position) {
            return static_cast<std::size_t>(id_at(position));
        });
    } else {
        std::stable_sort(runs.positions.begin(), runs.positions.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return id_at(a) < id_at(b); });
    }
    for (std::size_t i = 0; i < runs.positions.size(); ++i) {
        if (i == 0 || id_at(runs.positions[i]) != id_at(runs.positions[i - 1])) {
            runs.ids.push_back(id_at(runs.positions[i]));
            runs.starts.push_back(i);
        }
    }
    runs.starts.push_back(edges.size());
    return runs;
}

// Ranks of the ids by the text order of their decimal form followed by ":".
// No such text is a prefix of another, so edge keys ("source:target:TYPE")
// order by the rank of the source, then of the target, then by the type's
// name: the edges table's row order without comparing key texts.
std::vector<std::uint32_t> id_text_ranks(const EndpointRuns& by_source, const EndpointRuns& by_target,
                                         std::size_t dense_ids) {
    std::vector<std::uint64_t> ids;
    std::ranges::set_union(by_source.ids, by_target.ids, std::back_inserter(ids));
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const std::uint64_t id : ids) texts.push_back(std::to_string(id) + ':');
    std::vector<std::uint32_t> order = list_positions(ids.size());
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    std::vector<std::uint32_t> rank(dense_ids, 0);
    for (std::size_t r = 0; r < order.size(); ++r)
        rank[static_cast<std::size_t>(ids[order[r]])] = static_cast<std::uint32_t>(r);
    return rank;
}

std::array<std::uint8_t, kEdgeTypeCount> type_name_ranks() {
    std::array<std::uint8_t, kEdgeTypeCount> types{};
    for (std::size_t i = 0; i < types.size(); ++i) types[i] = static_cast<std::uint8_t>(i);
    std::ranges::sort(types, {}, [](std::uint8_t type) { return edge_type_stored_name(static_cast<EdgeType>(type)); });
    std::array<std::uint8_t, kEdgeTypeCount> rank{};
    for (std::size_t r = 0; r < types.size(); ++r) rank[types[r]] = static_cast<std::uint8_t>(r);
    return rank;
}

// Rows straight into the database.
class DirectSink {
public:
    static constexpr bool kConcurrent = false;  // no second thread to be had

    DirectSink(Database& db, InterruptPoll& poll) : db_(db), poll_(poll) {}
    Result<void> put(StoreTable table, std::string_view key, std::string_view value) {
        if (poll_.stop()) return std::unexpected(CoreError::interrupted());
        return db_.put(table_id(table), key, value);
    }
    template <class Encode>
    Result<void> put_encoded(StoreTable table, std::string_view key, Encode encode) {
        value_.clear();
        encode(value_);
        return put(table, key, value_);
    }
    Result<void> finish() { return {}; }

private:
    Database& db_;
    InterruptPoll& poll_;
    std::string value_;  // one encoding buffer reused for every row
};

// Rows into batches for the thread that owns the database.
class BatchSink {
public:
    static constexpr bool kConcurrent = true;
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 18;

    explicit BatchSink(BatchQueue& queue) : queue_(queue) {}

    Result<void> put(StoreTable table, std::string_view key, std::string_view value) {
        return put_encoded(table, key, [&](std::string& out) { out.append(value); });
    }
    // The value is encoded straight into the batch.
    template <class Encode>
    Result<void> put_encoded(StoreTable table, std::string_view key, Encode encode) {
        if (batch_.table != table || batch_.bytes.size() >= kBatchBytes) {
            if (auto sent = send(); !sent) return sent;
            batch_.table = table;
        }
        batch_.add_encoded(key, encode);
        return {};
    }
    Result<void> finish() { return send(); }

private:
    Result<void> send() {
        if (batch_.ends.empty()) return {};
        RowBatch full = std::move(batch_);
        batch_ = RowBatch{};
        batch_.bytes.reserve(kBatchBytes + 4096);
        batch_.table = full.table;
        // The consumer has failed and reports its own error.
        if (!queue_.push(std::move(full))) return std::unexpected(CoreError::store("write abandoned"));
        return {};
    }

    BatchQueue& queue_;
    RowBatch batch_;
};

template <class Sink>
class GraphWriter {
public:
    explicit GraphWriter(Sink& sink) : sink_(sink) {}

    Result<void> write(const CodeGraph& graph) {
        // The edges are planned in three parts on threads of their own while
        // the node rows go out: the keys, the edges grouped by source, and
        // by target with the key order. Planning takes longer than inserting
        // the node rows, so the table that needs the least of it, the edges
        // by source, goes out first, and the inserting thread waits less.
        // With no thread to be had, a part runs when it is waited for.
        const std::vector<Edge>& edges = graph.edges();
        const auto policy = Sink::kConcurrent ? std::launch::async | std::launch::deferred : std::launch::deferred;
        const std::optional<std::size_t> dense_ids = dense_id_count(edges);
        EdgePlan plan;
        // Declared after plan: leaving early, each future waits for its part
        // before the plan goes away.
        std::future<void> keys = std::async(policy, [&] { plan_edge_keys(edges, plan); });
        std::shared_future<void> sources = std::async(policy, [&] {
            plan.by_source = group_by_endpoint(edges, dense_ids, [](const Edge& e) { return e.source_id; });
        }).share();
        std::future<void> order = std::async(policy, [&, sources] {
            plan.by_target = group_by_endpoint(edges, dense_ids, [](const Edge& e) { return e.target_id; });
            sources.get();
            if (dense_ids) plan.order = edge_order(edges, plan.by_source, plan.by_target, *dense_ids);
        });

        if (auto done = write_nodes(graph.nodes()); !done) return done;
        keys.get();
        sources.get();
        if (auto done = write_edge_index(StoreTable::EdgesBySource, plan.by_source, plan.keys); !done) return done;
        order.get();
        std::vector<KeyedRow> rows = dense_ids ? rows_in_order(plan.order, plan.keys) : rows_of(plan.keys);
        plan.order = {};
        if (auto done = put_last_of_runs(StoreTable::Edges, rows, [&](std::uint32_t position) {
                return [&edge = edges[position]](std::string& out) { append_edge(edge, out); };
            });
            !done)
            return done;
        rows = {};
        if (auto done = write_edge_index(StoreTable::EdgesByTarget, plan.by_target, plan.keys); !done) return done;
        return sink_.finish();
    }

private:
    // The id table first: its keys sort fastest, so the inserting thread
    // starts sooner. The order of tables does not change what they hold.
    Result<void> write_nodes(const std::vector<Node>& nodes) {
        if (auto done = write_node_lookup(StoreTable::NodeById, nodes,
                                          [](KeyBuffer& keys, const Node& node) { keys.append_decimal(node.id); });
            !done)
            return done;

        std::vector<KeyedRow> rows;
        rows.reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i)
            rows.push_back({nodes[i].qualified_name, static_cast<std::uint32_t>(i)});
        sort_rows(rows);
        if (auto done = put_last_of_runs(StoreTable::Nodes, rows, [&](std::uint32_t position) {
                return [&node = nodes[position]](std::string& out) { append_node(node, out); };
            });
            !done)
            return done;

        if (auto done = write_node_lookup(StoreTable::NodesByLabel, nodes,
                                          [](KeyBuffer& keys, const Node& node) {
                                              keys.append(label_name(node.label)).append("::").append(node.name);
                                          });
            !done)
            return done;
        return write_nodes_by_file(nodes);
    }

    // Everything the edge tables are written from.
    struct EdgePlan {
        KeyBuffer key_buffer;
        std::vector<std::string_view> keys;  // into key_buffer, in list order
        EndpointRuns by_source;
        EndpointRuns by_target;
        std::vector<std::uint32_t> order;  // list positions in the edges table's key order (dense ids only)
    };

    static void plan_edge_keys(const std::vector<Edge>& edges, EdgePlan& plan) {
        plan.key_buffer.reserve(edges.size(), edges.size() * 24);
        for (const Edge& edge : edges) {
            plan.key_buffer.append_decimal(edge.source_id)
                .append(":")
                .append_decimal(edge.target_id)
                .append(":")
                .append(edge_type_stored_name(edge.edge_type));
            plan.key_buffer.end_key();
        }
        plan.keys = plan.key_buffer.views();
    }

    // The list positions sorted by key, then position, as rows_of would give
    // them, from the ids alone.
    static std::vector<std::uint32_t> edge_order(const std::vector<Edge>& edges, const EndpointRuns& by_source,
                                                 const EndpointRuns& by_target, std::size_t dense_ids) {
        const std::vector<std::uint32_t> id_rank = id_text_ranks(by_source, by_target, dense_ids);
        const auto type_rank = type_name_ranks();
        // Least significant first; each pass keeps the order of the last.
        std::vector<std::uint32_t> order = list_positions(edges.size());
        stable_bucket_sort(order, kEdgeTypeCount, [&](std::uint32_t position) {
            return type_rank[static_cast<std::size_t>(edges[position].edge_type)];
        });
        stable_bucket_sort(order, dense_ids, [&](std::uint32_t position) {
            return id_rank[static_cast<std::size_t>(edges[position].target_id)];
        });
        stable_bucket_sort(order, dense_ids, [&](std::uint32_t position) {
            return id_rank[static_cast<std::size_t>(edges[position].source_id)];
        });
        return order;
    }

    static std::vector<KeyedRow> rows_in_order(const std::vector<std::uint32_t>& order,
                                               const std::vector<std::string_view>& keys) {
        std::vector<KeyedRow> rows;
        rows.reserve(order.size());
        for (const std::uint32_t position : order) rows.push_back({keys[position], position});
        return rows;
    }

    // encoder_at(position) gives what appends the value of the row at that
    // position of the graph's list.
    template <class EncoderAt>
    Result<void> put_last_of_runs(StoreTable table, const std::vector<KeyedRow>& rows, EncoderAt encoder_at) {
        return for_each_run(rows, [&](std::string_view key, std::span<const KeyedRow> run) {
            return sink_.put_encoded(table, key, encoder_at(run.back().position));
        });
    }

    // A text table from a key built per node to the node's qualified name.
    template <class BuildKey>
    Result<void> write_node_lookup(StoreTable table, const std::vector<Node>& nodes, BuildKey build_key) {
        KeyBuffer key_buffer;
        key_buffer.reserve(nodes.size(), nodes.size() * 24);
        for (const Node& node : nodes) {
            build_key(key_buffer, node);
            key_buffer.end_key();
        }
        const std::vector<std::string_view> keys = key_buffer.views();
        return put_last_of_runs(table, rows_of(keys), [&](std::uint32_t position) {
            return [&name = nodes[position].qualified_name](std::string& out) { out.append(name); };
        });
    }

    Result<void> write_nodes_by_file(const std::vector<Node>& nodes) {
        std::vector<KeyedRow> rows;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].file_path) rows.push_back({*nodes[i].file_path, static_cast<std::uint32_t>(i)});
        sort_rows(rows);
        std::vector<std::string_view> names;
        return for_each_run(rows, [&](std::string_view file_path, std::span<const KeyedRow> run) {
            names.clear();
            for (const KeyedRow& row : run) names.push_back(nodes[row.position].qualified_name);
            return sink_.put_encoded(StoreTable::NodesByFile, file_path,
                                     [&](std::string& out) { append_text_list(names, out); });
        });
    }

    // One row per node id: the keys of its edges, in edge list order.
    Result<void> write_edge_index(StoreTable table, const EndpointRuns& runs,
                                  const std::vector<std::string_view>& edge_keys) {
        KeyBuffer id_buffer;
        for (const std::uint64_t id : runs.ids) {
            id_buffer.append_decimal(id);
            id_buffer.end_key();
        }
        const std::vector<std::string_view> id_keys = id_buffer.views();

        std::vector<std::string_view> listed;
        for (const KeyedRow& row : rows_of(id_keys)) {
            listed.clear();
            for (std::size_t i = runs.starts[row.position]; i < runs.starts[row.position + 1]; ++i)
                listed.push_back(edge_keys[runs.positions[i]]);
            auto put = sink_.put_encoded(table, row.key, [&](std::string& out) { append_text_list(listed, out); });
            if (!put) return put;
        }
        return {};
    }

    Sink& sink_;
};

// Inserts the batches as they come. On a failure the producer is stopped and
// the failure returned.
Result<void> insert_batches(Database& db, BatchQueue& queue, InterruptPoll& poll) {
    std::vector<KeyValue> rows;
    while (auto batch = queue.pop([&] { return poll.stop(); }, kInterruptCheckInterval)) {
        if (poll.stop()) break;
        rows.clear();
        for (std::size_t row = 0; row < batch->rows(); ++row) rows.push_back({batch->key(row), batch->value(row)});
        if (auto put = db.put_rows(table_id(batch->table), rows); !put) {
            queue.cancel();
            return put;
        }
    }
    if (poll.stop()) {
        queue.cancel();
        return std::unexpected(CoreError::interrupted());
    }
    return {};
}

}  // namespace

Result<void> write_graph_rows(Database& db, const CodeGraph& graph, const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    BatchQueue queue;
    Result<void> produced;
    std::exception_ptr failure;  // an exception on the helper goes on on this thread
    std::jthread producer;
    try {
        producer = std::jthread([&] {
            try {
                BatchSink sink(queue);
                produced = GraphWriter<BatchSink>(sink).write(graph);
            } catch (...) {
                failure = std::current_exception();
            }
            queue.close();
        });
    } catch (const std::system_error&) {
        // No thread to be had: prepare and insert on this one.
        DirectSink sink(db, poll);
        return GraphWriter<DirectSink>(sink).write(graph);
    }
    // Whatever way this thread leaves, the producer must not wait for room.
    struct CancelOnExit {
        BatchQueue& queue;
        ~CancelOnExit() { queue.cancel(); }
    } cancel_on_exit{queue};

    auto inserted = insert_batches(db, queue, poll);
    producer.join();
    if (failure) std::rethrow_exception(failure);
    if (!inserted) return inserted;
    return produced;
}

}  // namespace mivora
