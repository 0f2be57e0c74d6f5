// write_graph: the whole graph in one transaction. Rows go in sorted by key:
// the tables are B-trees keyed by text, and appending in key order is far
// cheaper than inserting at random places. Where several rows share a key,
// only the last one in list order is written, which is what inserting in
// list order with replacement would have left.
#include <algorithm>
#include <span>

#include "storage/database.h"
#include "store/codec.h"
#include "store/graph_store.h"
#include "store/keys.h"
#include "store/tables.h"

namespace mivora {
namespace {

// A row to write: key points into storage the caller keeps alive, and position is the row's index
// in the graph's list. The defaulted comparison orders by key, then position, so equal keys stay
// in list order after sorting.
struct KeyedRow {
    std::string_view key;
    std::uint32_t position;  // in the graph's list
    auto operator<=>(const KeyedRow&) const = default;
};

// Sorted by key, then list position.
void sort_rows(std::vector<KeyedRow>& rows) { std::sort(rows.begin(), rows.end()); }

// Calls visit(key, run) for every run of rows sharing one key, in key order.
template <class Visit>
Result<void> for_each_run(const std::vector<KeyedRow>& rows, Visit visit) {
    // Runs are half-open ranges of equal keys: for keys a, a, b the runs are [0,2) and [2,3). The
    // first visit that fails ends the walk with its error; an empty rows calls visit never and
    // succeeds.
    for (std::size_t begin = 0; begin < rows.size();) {
        std::size_t end = begin + 1;
        while (end < rows.size() && rows[end].key == rows[begin].key) ++end;
        if (auto done = visit(rows[begin].key, std::span(rows).subspan(begin, end - begin)); !done) return done;
        begin = end;
    }
    return {};
}

// Each key's position is its index in keys, so the caller maps a sorted row back to its source
// through row.position.
std::vector<KeyedRow> rows_of(std::span<const std::string_view> keys) {
    std::vector<KeyedRow> rows;
    rows.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) rows.push_back({keys[i], static_cast<std::uint32_t>(i)});
    sort_rows(rows);
    return rows;
}

// Writes graph rows through db_ inside a transaction its caller holds open. value_ is shared by
// every write, so each encoding must be put before the next one starts.
class GraphWriter {
public:
    explicit GraphWriter(Database& db) : db_(db) {}

    Result<void> write_nodes(const std::vector<Node>& nodes) {
        std::vector<KeyedRow> rows;
        rows.reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i)
            rows.push_back({nodes[i].qualified_name, static_cast<std::uint32_t>(i)});
        sort_rows(rows);
        // Nodes sharing a qualified name keep the last one: with nodes at positions 2 and 5 both
        // named a::f, the run is {2, 5} and node 5 is stored.
        if (auto done = put_last_of_runs(StoreTable::Nodes, rows, [&](std::uint32_t position) {
                encode_node(nodes[position], value_);
                return std::string_view(value_);
            });
            !done)
            return done;

        // Maps the id's decimal text to the node's qualified name, the key get_node_by_id reads
        // back.
        if (auto done = write_node_lookup(StoreTable::NodeById, nodes,
                                          [](KeyBuffer& keys, const Node& node) { keys.append_decimal(node.id); });
            !done)
            return done;
        // Key is the label's name, "::", then the node's short name, so two nodes with the same
        // label and name keep only the later one.
        if (auto done = write_node_lookup(StoreTable::NodesByLabel, nodes,
                                          [](KeyBuffer& keys, const Node& node) {
                                              keys.append(label_name(node.label)).append("::").append(node.name);
                                          });
            !done)
            return done;
        return write_nodes_by_file(nodes);
    }

    // Edge keys are source, target and stored type name joined by ":". The views from key_buffer
    // stay valid only while key_buffer lives, which covers both index writes below.
    Result<void> write_edges(const std::vector<Edge>& edges) {
        KeyBuffer key_buffer;
        key_buffer.reserve(edges.size(), edges.size() * 24);
        for (const Edge& edge : edges) {
            key_buffer.append_decimal(edge.source_id)
                .append(":")
                .append_decimal(edge.target_id)
                .append(":")
                .append(edge_type_stored_name(edge.edge_type));
            key_buffer.end_key();
        }
        const std::vector<std::string_view> keys = key_buffer.views();
        {
            // Scoped so the sorted rows are freed before the index rows are built.
            const std::vector<KeyedRow> rows = rows_of(keys);
            auto done = put_last_of_runs(StoreTable::Edges, rows, [&](std::uint32_t position) {
                encode_edge(edges[position], value_);
                return std::string_view(value_);
            });
            if (!done) return done;
        }
        // Both indexes list every edge by position, so an edge that appears twice in the list is
        // listed twice under its endpoint while the edges table holds one record.
        if (auto done = write_edge_index(StoreTable::EdgesBySource, edges, keys,
                                         [](const Edge& edge) { return edge.source_id; });
            !done)
            return done;
        return write_edge_index(StoreTable::EdgesByTarget, edges, keys,
                                [](const Edge& edge) { return edge.target_id; });
    }

private:
    template <class ValueAt>
    Result<void> put_last_of_runs(StoreTable table, const std::vector<KeyedRow>& rows, ValueAt value_at) {
        // The value view is taken from value_ and put at once, before the next run encodes over
        // it.
        return for_each_run(rows, [&](std::string_view key, std::span<const KeyedRow> run) {
            return db_.put(table_id(table), key, value_at(run.back().position));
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
            return std::string_view(nodes[position].qualified_name);
        });
    }

    // Nodes without a file path are left out. Within one file the run is in list order, so the
    // stored names follow the graph's order.
    Result<void> write_nodes_by_file(const std::vector<Node>& nodes) {
        std::vector<KeyedRow> rows;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].file_path) rows.push_back({*nodes[i].file_path, static_cast<std::uint32_t>(i)});
        sort_rows(rows);
        std::vector<std::string_view> names;
        return for_each_run(rows, [&](std::string_view file_path, std::span<const KeyedRow> run) {
            names.clear();
            for (const KeyedRow& row : run) names.push_back(nodes[row.position].qualified_name);
            encode_text_list(names, value_);
            return db_.put(table_id(StoreTable::NodesByFile), file_path, value_);
        });
    }

    // One row per node id: the keys of its edges, in edge list order.
    template <class EndpointOf>
    Result<void> write_edge_index(StoreTable table, const std::vector<Edge>& edges,
                                  const std::vector<std::string_view>& edge_keys, EndpointOf endpoint_of) {
        // (id, position) pairs sort into runs per id, each in list order.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id;
        by_id.reserve(edges.size());
        for (std::size_t i = 0; i < edges.size(); ++i)
            by_id.emplace_back(endpoint_of(edges[i]), static_cast<std::uint32_t>(i));
        // Sorting the pairs by id then position gives each id one contiguous run in list order.
        std::sort(by_id.begin(), by_id.end());

        KeyBuffer id_buffer;
        std::vector<std::size_t> run_starts;
        // One decimal key per distinct id; run_starts[k] is where the k-th id's run begins, and a
        // final entry of by_id.size() closes the last run. For ids 7, 7, 12 the starts are {0, 2,
        // 3}.
        for (std::size_t i = 0; i < by_id.size(); ++i) {
            if (i > 0 && by_id[i].first == by_id[i - 1].first) continue;
            id_buffer.append_decimal(by_id[i].first);
            id_buffer.end_key();
            run_starts.push_back(i);
        }
        run_starts.push_back(by_id.size());
        const std::vector<std::string_view> id_keys = id_buffer.views();

        std::vector<std::string_view> listed;
        // Id texts sort as text, not numbers: "12" comes before "7". row.position is the id's
        // index in run_starts, so the run is still found correctly.
        for (const KeyedRow& row : rows_of(id_keys)) {
            listed.clear();
            for (std::size_t i = run_starts[row.position]; i < run_starts[row.position + 1]; ++i)
                listed.push_back(edge_keys[by_id[i].second]);
            encode_text_list(listed, value_);
            if (auto put = db_.put(table_id(table), row.key, value_); !put) return put;
        }
        return {};
    }

    Database& db_;
    // Reused across rows so its capacity grows once.
    std::string value_;  // one encoding buffer reused for every row
};

}  // namespace

// Clears each TableId from 0 to the size of kStoreTables minus one before writing. Any failure
// returns before commit is reached, so nothing here is committed.
Result<void> GraphStore::write_graph(const CodeGraph& graph, bool replace_existing) {
    auto transaction = db_->begin_write();
    if (!transaction) return std::unexpected(transaction.error());
    if (replace_existing) {
        for (std::uint32_t i = 0; i < kStoreTables.size(); ++i)
            if (auto cleared = db_->clear(TableId{i}); !cleared) return cleared;
    }
    GraphWriter writer(*db_);
    // Nodes go first, then edges, in the same transaction.
    if (auto done = writer.write_nodes(graph.nodes()); !done) return done;
    if (auto done = writer.write_edges(graph.edges()); !done) return done;
    return transaction->commit();
}

}  // namespace mivora
