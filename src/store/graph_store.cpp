// GraphStore: opening a project database and reading its nodes, edges and stamps.
#include "store/graph_store.h"

#include <sys/mman.h>

#include "core/utf8.h"
#include "storage/database.h"
#include "store/codec.h"
#include "store/graph_writer.h"
#include "store/keys.h"
#include "store/tables.h"

namespace mivora {
namespace {

std::string stamp_key(std::string_view project, std::string_view rel_path) {
    std::string key;
    key.reserve(project.size() + 2 + rel_path.size());
    key += project;
    key += "::";
    key += rel_path;
    return key;
}

template <class T>
Result<T> stored(Decoded<T>&& decoded) {
    if (!decoded) return std::unexpected(CoreError::store(std::move(decoded.error().message)));
    return std::move(*decoded);
}

}  // namespace

GraphStore::GraphStore(std::string path, std::unique_ptr<Database> db)
    : path_(std::move(path)), db_(std::move(db)) {}
GraphStore::GraphStore(GraphStore&&) noexcept = default;
GraphStore& GraphStore::operator=(GraphStore&&) noexcept = default;
GraphStore::~GraphStore() = default;

namespace {

// The database with all nine tables.
Result<std::unique_ptr<Database>> open_tables(const std::string& path, FileUse use) {
    auto db = Database::open(path, use);
    if (!db) return std::unexpected(db.error());
    {
        auto transaction = (*db)->begin_write();
        if (!transaction) return std::unexpected(transaction.error());
        for (const StoreTableDef& table : kStoreTables)
            if (auto opened = (*db)->open_table(table.name, table.shape); !opened)
                return std::unexpected(opened.error());
        if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    }
    return db;
}

}  // namespace

Result<GraphStore> open_store(const std::string& path) {
    auto db = open_tables(path, FileUse::Kept);
    if (!db) return std::unexpected(db.error());
    return GraphStore(path, std::move(*db));
}

Result<GraphStore> open_store_to_build(const std::string& path) {
    auto db = open_tables(path, FileUse::Built);
    if (!db) return std::unexpected(db.error());
    return GraphStore(path, std::move(*db));
}

Result<void> GraphStore::write_file_stamps(std::string_view project, const std::vector<StampRecord>& stamps) {
    auto transaction = db_->begin_write();
    if (!transaction) return std::unexpected(transaction.error());
    std::string value;
    for (const StampRecord& record : stamps) {
        encode_file_stamp(record.stamp, value);
        if (auto put = db_->put(table_id(StoreTable::FileHashes), stamp_key(project, record.rel_path), value); !put)
            return put;
    }
    return transaction->commit();
}

Result<std::optional<FileStamp>> GraphStore::read_file_stamp(std::string_view project, std::string_view rel_path) {
    std::string value;
    auto found = db_->get(table_id(StoreTable::FileHashes), stamp_key(project, rel_path), value);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return stored(decode_file_stamp(value));
}

Result<std::vector<StampRecord>> GraphStore::project_file_stamps(std::string_view project) {
    const std::string prefix = stamp_key(project, "");
    auto cursor = db_->scan_prefix(table_id(StoreTable::FileHashes), prefix);
    if (!cursor) return std::unexpected(cursor.error());
    std::vector<StampRecord> records;
    for (;;) {
        auto row = cursor->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto stamp = stored(decode_file_stamp(cursor->value()));
        if (!stamp) return std::unexpected(stamp.error());
        // The write side only stores UTF-8 paths; a key that is not is damage,
        // and must not travel on as a path.
        if (const auto bad = utf8_error(cursor->key()))
            return std::unexpected(CoreError::store("file stamp key is not valid utf8: " + bad->describe()));
        records.push_back(StampRecord{std::string(cursor->key().substr(prefix.size())), *stamp});
    }
    return records;
}

Result<std::optional<Node>> GraphStore::get_node(std::string_view qualified_name) {
    std::string value;
    auto found = db_->get(table_id(StoreTable::Nodes), qualified_name, value);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return stored(decode_node(value));
}

Result<std::optional<Node>> GraphStore::get_node_by_id(std::uint64_t id) {
    std::string qualified_name;
    auto found = db_->get(table_id(StoreTable::NodeById), DecimalText(id).view(), qualified_name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return get_node(qualified_name);
}

namespace {

// Calls visit(edge) for each edge listed under id in an index table whose
// key passes wanted, in list order, within one read transaction; listed keys
// without an edge are skipped. A read that fails (a damaged edge among them)
// answers its error.
template <class Wanted, class Visit>
Result<void> visit_listed_edges(Database& db, StoreTable index, std::uint64_t id, Wanted wanted, Visit visit) {
    auto transaction = db.begin_read();
    if (!transaction) return std::unexpected(transaction.error());
    std::string list;
    auto found = db.get(table_id(index), DecimalText(id).view(), list);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    auto keys = stored(decode_text_list_views(list));
    if (!keys) return std::unexpected(keys.error());
    std::string value;
    EdgeView edge;
    for (std::string_view key : *keys) {
        if (!wanted(key)) continue;
        auto present = db.get(table_id(StoreTable::Edges), key, value);
        if (!present) return std::unexpected(present.error());
        if (!*present) continue;
        if (auto checked = decode_edge_view(value, edge); !checked)
            return std::unexpected(CoreError::store(std::move(checked.error().message)));
        visit(edge);
    }
    return transaction->commit();
}

template <class Wanted>
Result<std::vector<Edge>> listed_edges(Database& db, StoreTable index, std::uint64_t id, Wanted wanted) {
    std::vector<Edge> edges;
    auto visited =
        visit_listed_edges(db, index, id, wanted, [&](const EdgeView& edge) { edges.push_back(to_edge(edge)); });
    if (!visited) return std::unexpected(std::move(visited.error()));
    return edges;
}

// Whether an edge of type is listed under id, read as listed_edges would
// read it: only the listed keys that end in ":" and the type's stored name
// are looked up, since a key names its edge's type. All of those are read,
// not just up to the first of the type: a damaged one fails the read, as it
// fails listed_edges.
Result<bool> has_listed_edge_of_type(Database& db, StoreTable index, std::uint64_t id, EdgeType type) {
    const std::string_view type_name = edge_type_stored_name(type);
    const auto names_type = [type_name](std::string_view key) {
        return key.size() > type_name.size() && key.ends_with(type_name) &&
               key[key.size() - type_name.size() - 1] == ':';
    };
    bool has_type = false;
    auto visited = visit_listed_edges(db, index, id, names_type,
                                      [&](const EdgeView& edge) { has_type = has_type || edge.edge_type == type; });
    if (!visited) return std::unexpected(std::move(visited.error()));
    return has_type;
}

// Calls visit(view) for every row of table in key order; the first value
// that fails to decode ends the scan with its message.
template <class View, class DecodeView, class Visit>
Result<void> scan_views(Database& db, StoreTable table, DecodeView decode_view, Visit visit) {
    auto cursor = db.scan_values(table_id(table));
    if (!cursor) return std::unexpected(cursor.error());
    View view;
    for (;;) {
        auto row = cursor->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if (auto checked = decode_view(cursor->value(), view); !checked)
            return std::unexpected(CoreError::store(std::move(checked.error().message)));
        visit(view);
    }
}

// A result vector this large is always fresh memory from mmap (glibc's
// dynamic mmap threshold stops at 32 MiB), and faulting it in 4 KiB at a
// time, then unmapping it so, costs more than decoding into it. Transparent
// huge pages for its aligned interior cut the faults 512-fold; where the
// kernel has them off, this does nothing. Smaller vectors may come from the
// reused heap, whose pages are left as they are.
void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    if (bytes < (std::size_t{32} << 20)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Every record of table, decoded in key order into a vector of exactly the
// table's size.
template <class Record, class View, class DecodeView, class Assign>
Result<std::vector<Record>> decode_all(Database& db, StoreTable table, DecodeView decode_view, Assign assign) {
    // Counting walks the leaf pages without reading cells: far cheaper than
    // growing (and moving) the records vector as the scan goes.
    auto count = db.count(table_id(table));
    if (!count) return std::unexpected(count.error());
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(*count));
    advise_huge_pages(records.data(), records.capacity() * sizeof(Record));
    auto scanned =
        scan_views<View>(db, table, decode_view, [&](const View& view) { records.push_back(assign(view)); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return records;
}

}  // namespace

Result<std::vector<Edge>> GraphStore::outgoing_edges(std::uint64_t id) {
    return listed_edges(*db_, StoreTable::EdgesBySource, id, [](std::string_view) { return true; });
}

Result<std::vector<Edge>> GraphStore::incoming_edges(std::uint64_t id) {
    return listed_edges(*db_, StoreTable::EdgesByTarget, id, [](std::string_view) { return true; });
}

Result<std::vector<Edge>> GraphStore::outgoing_edges_where(std::uint64_t id,
                                                         const std::function<bool(std::string_view)>& wanted) {
    return listed_edges(*db_, StoreTable::EdgesBySource, id, wanted);
}

Result<std::vector<Edge>> GraphStore::incoming_edges_where(std::uint64_t id,
                                                         const std::function<bool(std::string_view)>& wanted) {
    return listed_edges(*db_, StoreTable::EdgesByTarget, id, wanted);
}

Result<bool> GraphStore::has_outgoing_edge_of_type(std::uint64_t id, EdgeType type) {
    return has_listed_edge_of_type(*db_, StoreTable::EdgesBySource, id, type);
}

Result<bool> GraphStore::has_incoming_edge_of_type(std::uint64_t id, EdgeType type) {
    return has_listed_edge_of_type(*db_, StoreTable::EdgesByTarget, id, type);
}

Result<std::vector<Node>> GraphStore::all_nodes() {
    return decode_all<Node, NodeView>(*db_, StoreTable::Nodes, decode_node_view, to_node);
}

Result<std::vector<Edge>> GraphStore::all_edges() {
    return decode_all<Edge, EdgeView>(*db_, StoreTable::Edges, decode_edge_view, to_edge);
}

Result<void> GraphStore::visit_nodes(const std::function<void(const NodeView&)>& visit) {
    return scan_views<NodeView>(*db_, StoreTable::Nodes, decode_node_view, visit);
}

Result<void> GraphStore::visit_edges(const std::function<void(const EdgeView&)>& visit) {
    return scan_views<EdgeView>(*db_, StoreTable::Edges, decode_edge_view, visit);
}

Result<std::uint64_t> GraphStore::count_nodes() { return db_->count(table_id(StoreTable::Nodes)); }

Result<std::uint64_t> GraphStore::count_edges() { return db_->count(table_id(StoreTable::Edges)); }

Result<void> GraphStore::write_graph(const CodeGraph& graph, bool replace_existing, const Interrupt& interrupt) {
    auto transaction = db_->begin_write();
    if (!transaction) return std::unexpected(transaction.error());
    if (replace_existing) {
        for (std::uint32_t i = 0; i < kStoreTables.size(); ++i)
            if (auto cleared = db_->clear(TableId{i}); !cleared) return cleared;
    }
    if (auto done = write_graph_rows(*db_, graph, interrupt); !done) return done;
    return transaction->commit();
}

}  // namespace mivora
