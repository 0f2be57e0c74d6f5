// GraphStore: an open project database (one file, nine tables) and the reads
// and writes the rest of the system is built from. Every failure is a Store
// error; decode failures carry the codec's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "store/record_views.h"

namespace mivora {

struct FileStamp {
    std::uint64_t mtime_seconds = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

struct StampRecord {
    std::string rel_path;
    FileStamp stamp;
};

class Database;  // storage engine handle (src/storage)

class GraphStore {
public:
    GraphStore(GraphStore&&) noexcept;
    GraphStore& operator=(GraphStore&&) noexcept;
    ~GraphStore();  // closes the file and releases its lock

    const std::string& path() const { return path_; }

    // Writes the whole graph in one transaction. With replace_existing, the
    // transaction first empties every table, so the file then holds exactly
    // this graph. interrupt is asked between row batches; once it says stop,
    // the transaction rolls back and the write ends Interrupted.
    Result<void> write_graph(const CodeGraph& graph, bool replace_existing = false, const Interrupt& interrupt = {});
    Result<void> write_file_stamps(std::string_view project, const std::vector<StampRecord>& stamps);
    Result<std::optional<FileStamp>> read_file_stamp(std::string_view project, std::string_view rel_path);
    // Every stored stamp of the project, in ascending byte order of path. A
    // key that is not UTF-8 fails the read.
    Result<std::vector<StampRecord>> project_file_stamps(std::string_view project);

    Result<std::optional<Node>> get_node(std::string_view qualified_name);
    Result<std::optional<Node>> get_node_by_id(std::uint64_t id);
    Result<std::vector<Edge>> outgoing_edges(std::uint64_t id);
    Result<std::vector<Edge>> incoming_edges(std::uint64_t id);
    // The same lists, but only the edges whose keys pass wanted: it sees
    // every listed key ("source:target:TYPE", see parse_edge_key) in list
    // order, before any record is read, and the records of the keys it
    // turns down are never read. A walk that follows some edge types skips
    // the rest at the cost of their keys.
    Result<std::vector<Edge>> outgoing_edges_where(std::uint64_t id,
                                                   const std::function<bool(std::string_view key)>& wanted);
    Result<std::vector<Edge>> incoming_edges_where(std::uint64_t id,
                                                   const std::function<bool(std::string_view key)>& wanted);
    // Whether outgoing_edges (incoming_edges) of id holds an edge of type,
    // reading only the edges whose keys name that type; one of them that is
    // damaged fails the read.
    Result<bool> has_outgoing_edge_of_type(std::uint64_t id, EdgeType type);
    Result<bool> has_incoming_edge_of_type(std::uint64_t id, EdgeType type);
    Result<std::vector<Node>> all_nodes();
    Result<std::vector<Edge>> all_edges();
    // The same scans for callers that keep little of each record: visit sees
    // every record, in the same order, as a view valid only during the call.
    // Each record is checked in full before visit sees it, so a damaged one
    // fails the scan with the message all_nodes (all_edges) would give.
    // visit must not scan the same table again: scans of a table share one
    // statement.
    Result<void> visit_nodes(const std::function<void(const NodeView&)>& visit);
    Result<void> visit_edges(const std::function<void(const EdgeView&)>& visit);
    Result<std::uint64_t> count_nodes();
    Result<std::uint64_t> count_edges();

private:
    friend Result<GraphStore> open_store(const std::string& path);
    friend Result<GraphStore> open_store_to_build(const std::string& path);
    GraphStore(std::string path, std::unique_ptr<Database> db);
    std::string path_;
    std::unique_ptr<Database> db_;
};

// Opens (creating when missing) the database at path under an exclusive,
// non-blocking lock and makes sure all nine tables exist.
Result<GraphStore> open_store(const std::string& path);

// The same for a new file that its caller fills, syncs and then renames into
// place. It is written without a rollback journal and without syncs: after
// any failure, even a rolled-back write, the file must be deleted.
Result<GraphStore> open_store_to_build(const std::string& path);

}  // namespace mivora
