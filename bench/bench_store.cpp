// GraphStore against plain SQLite. A synthetic graph of 200,000 nodes and
// 1,000,000 edges is written with write_graph and read back with the full
// scans (copied out, and visited in place as the queries read them) and
// 10,000 random point reads. The baseline puts the same rows (the
// same key and value bytes, prepared beforehand) into a bare file with the
// same table shapes through plain prepared statements, and reads them back
// without decoding. Figures are printed as ratios to the baseline, in CPU
// time of the measuring thread, reads as the best of several rounds.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph.h"
#include "store/codec.h"
#include "store/graph_store.h"
#include "storage/database.h"

using namespace mivora;

namespace {

// The graph size is fixed: exactly this many nodes and edges, counted from the graph's own lists.
constexpr std::size_t kNodeCount = 200'000;
constexpr std::size_t kEdgeCount = 1'000'000;
constexpr std::size_t kLookups = 10'000;
// Each read figure keeps its fastest of nine rounds.
constexpr int kReadRounds = 9;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `ru_maxrss` is in kibibytes on Linux, so dividing by 1024 gives MiB.
long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Prints the failed step and its detail to stderr and exits with status 1.
void die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "bench_store: %s: %s\n", what, detail.c_str());
    std::exit(1);
}

// Unwraps a `Result` or ends the run through `die` with the error's message.
template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(what, result.error().message());
    return std::move(*result);
}

void must(Result<void> result, const char* what) {
    if (!result) die(what, result.error().message());
}

// Folders of modules of classes of methods, the shape an indexing run makes.
CodeGraph synthetic_graph() {
    CodeGraph graph("bench", 1);
    graph.add_node(NodeLabel::Project, "bench", "bench", std::nullopt, 0, 0);
    std::size_t module = 0;
    while (graph.nodes().size() < kNodeCount) {
        // `module % 97` spreads the modules over 97 folders.
        const std::string rel_path = "pkg" + std::to_string(module % 97) + "/module_" + std::to_string(module) + ".py";
        graph.add_node(NodeLabel::File, "module_" + std::to_string(module) + ".py",
                       "bench::" + rel_path + "::__file__", rel_path, 0, 0);
        for (int cls = 0; cls < 4 && graph.nodes().size() < kNodeCount; ++cls) {
            const std::string class_name = "Service" + std::to_string(cls);
            const std::string class_qn = "bench::" + rel_path + "::" + class_name;
            graph.add_node(NodeLabel::Class, class_name, class_qn, rel_path, 10 + cls * 50, 50 + cls * 50);
            for (int method = 0; method < 8 && graph.nodes().size() < kNodeCount; ++method) {
                const std::string name = "handle_" + std::to_string(method);
                graph.add_node(NodeLabel::Method, name, class_qn + "." + name, rel_path, 12 + method * 5,
                               15 + method * 5);
            }
        }
        // Every tenth module gives its first class's first method a `route_path` property.
        if (module % 10 == 0)
            graph.set_node_property("bench::" + rel_path + "::Service0.handle_0", "route_path",
                                    "/api/v1/items/" + std::to_string(module));
        ++module;
    }
    // Fixed seeds make every run build the same graph, and `random_lookups` asks for the same
    // reads.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::uint64_t> any_node(1, kNodeCount);
    // CALLS appears three times out of six, so about half the edges are CALLS.
    const EdgeType types[] = {EdgeType::Calls, EdgeType::Calls, EdgeType::Calls, EdgeType::ContainsFile,
                              EdgeType::SimilarTo, EdgeType::CoChanged};
    // The loop tests the graph's edge count rather than counting draws, so the graph ends with
    // exactly `kEdgeCount` edges.
    while (graph.edges().size() < kEdgeCount) {
        const EdgeType type = types[random() % std::size(types)];
        Edge edge{any_node(random), any_node(random), type, std::nullopt, {}};
        // Confidence runs from 0.50 to 0.99 in steps of 0.01.
        if (type == EdgeType::Calls) edge.confidence = 0.5 + static_cast<double>(random() % 50) / 100.0;
        if (type == EdgeType::CoChanged) edge.properties.set("co_changes", std::to_string(random() % 20));
        graph.add_edge(std::move(edge));
    }
    return graph;
}

struct Row {
    std::string key;
    std::string value;
};

struct BareTable {
    const char* name;
    const char* value_type;
    std::vector<Row> rows;  // in the order a plain writer would insert them
};

// The store's rows computed beforehand: keys and values of exactly the
// bytes write_graph stores, in graph list order.
std::vector<BareTable> bare_rows(const CodeGraph& graph) {
    std::vector<BareTable> tables = {
        {"nodes", "BLOB", {}},          {"node_by_id", "TEXT", {}},      {"nodes_by_label", "TEXT", {}},
        {"nodes_by_file", "BLOB", {}},  {"edges", "BLOB", {}},           {"edges_by_source", "BLOB", {}},
        {"edges_by_target", "BLOB", {}}, {"file_hashes", "BLOB", {}},    {"projects", "BLOB", {}}};
    // A `std::map` puts the `nodes_by_file` rows in path order. The names are views into the
    // graph's nodes, which outlive `tables`.
    std::map<std::string, std::vector<std::string_view>> by_file;
    for (const Node& node : graph.nodes()) {
        tables[0].rows.push_back({node.qualified_name, encode_node(node)});
        tables[1].rows.push_back({std::to_string(node.id), node.qualified_name});
        // Keys are the label plus the name, so every "Method::handle_0" row shares one key. Under
        // `INSERT OR REPLACE` only the last of them remains.
        tables[2].rows.push_back({std::string(label_name(node.label)) + "::" + node.name, node.qualified_name});
        if (node.file_path) by_file[*node.file_path].push_back(node.qualified_name);
    }
    for (auto& [file, names] : by_file) tables[3].rows.push_back({file, encode_text_list(names)});

    // The reserve prevents reallocation, which would move short strings' buffers and break the
    // views that the by-source and by-target lists keep into `keys`.
    std::vector<std::string> keys;
    keys.reserve(graph.edges().size());
    for (const Edge& edge : graph.edges()) {
        keys.push_back(edge_key(edge.source_id, edge.target_id, edge.edge_type));
        tables[4].rows.push_back({keys.back(), encode_edge(edge)});
    }
    // Side 0 groups edges by source into table 5, side 1 by target into table 6. `first_seen`
    // emits each id's row in the order its first edge appears.
    for (int side = 0; side < 2; ++side) {
        std::unordered_map<std::uint64_t, std::vector<std::string_view>> lists;
        std::vector<std::uint64_t> first_seen;
        for (std::size_t i = 0; i < graph.edges().size(); ++i) {
            const Edge& edge = graph.edges()[i];
            const std::uint64_t id = side == 0 ? edge.source_id : edge.target_id;
            auto& list = lists[id];
            if (list.empty()) first_seen.push_back(id);
            list.push_back(keys[i]);
        }
        for (std::uint64_t id : first_seen)
            tables[5 + side].rows.push_back({std::to_string(id), encode_text_list(lists[id])});
    }
    return tables;
}

// Owns one connection and its prepared statements, cached by SQL text and finalized before the
// connection closes; copying is deleted because the object owns both.
class BareDb {
public:
    explicit BareDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            die("bare open", sqlite3_errmsg(db_));
    }
    ~BareDb() {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    BareDb(const BareDb&) = delete;
    BareDb& operator=(const BareDb&) = delete;

    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die("bare exec", sqlite3_errmsg(db_));
    }
    sqlite3_stmt* statement(const std::string& sql) {
        // `operator[]` makes a null entry on first use, so each SQL text is prepared once and then
        // reused.
        auto& stmt = statements_[sql];
        if (!stmt && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            die("bare prepare", sqlite3_errmsg(db_));
        return stmt;
    }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// Inserts every table in one transaction into a key-only WITHOUT ROWID table. When `sorted`, a
// stable sort by key keeps graph order among equal keys, so the same row wins the replace as in
// the unsorted insert.
void bare_insert(BareDb& db, std::vector<BareTable>& tables, bool sorted) {
    db.exec("BEGIN");
    for (BareTable& table : tables) {
        db.exec(std::string("CREATE TABLE IF NOT EXISTS \"") + table.name +
                "\"(key TEXT PRIMARY KEY NOT NULL, value " + table.value_type + " NOT NULL) WITHOUT ROWID");
        std::vector<const Row*> order;
        order.reserve(table.rows.size());
        for (const Row& row : table.rows) order.push_back(&row);
        if (sorted) std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) { return a->key < b->key; });
        sqlite3_stmt* put =
            db.statement(std::string("INSERT OR REPLACE INTO \"") + table.name + "\"(key, value) VALUES(?1, ?2)");
        for (const Row* row : order) {
            sqlite3_bind_text(put, 1, row->key.data(), static_cast<int>(row->key.size()), SQLITE_STATIC);
            // A `value_type` starting with 'T' binds text, otherwise a blob, matching the declared
            // column.
            if (table.value_type[0] == 'T')
                sqlite3_bind_text(put, 2, row->value.data(), static_cast<int>(row->value.size()), SQLITE_STATIC);
            else
                sqlite3_bind_blob(put, 2, row->value.data(), static_cast<int>(row->value.size()), SQLITE_STATIC);
            if (sqlite3_step(put) != SQLITE_DONE) die("bare insert", "step");
            sqlite3_reset(put);
        }
    }
    db.exec("COMMIT");
}

// Reads only the byte counts, copying nothing. The reset lets the cached statement run again in
// the next round.
std::size_t bare_scan(BareDb& db, const char* table) {
    sqlite3_stmt* scan = db.statement(std::string("SELECT key, value FROM \"") + table + "\" ORDER BY key");
    std::size_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(scan, 0));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(scan, 1));
    }
    sqlite3_reset(scan);
    return bytes;
}

// Copies each row into a pair of strings and returns the number of rows.
std::size_t bare_scan_copied(BareDb& db, const char* table) {
    sqlite3_stmt* scan = db.statement(std::string("SELECT key, value FROM \"") + table + "\" ORDER BY key");
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        rows.emplace_back(std::string(static_cast<const char*>(sqlite3_column_blob(scan, 0)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(scan, 0))),
                          std::string(static_cast<const char*>(sqlite3_column_blob(scan, 1)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(scan, 1))));
    }
    sqlite3_reset(scan);
    return rows.size();
}

// Returns the value's length, or 0 when the key is absent; the reset readies the shared statement
// for the next key.
std::size_t bare_get(sqlite3_stmt* get, std::string_view key) {
    sqlite3_bind_text(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::size_t bytes = 0;
    if (sqlite3_step(get) == SQLITE_ROW) {
        sqlite3_column_blob(get, 0);
        bytes = static_cast<std::size_t>(sqlite3_column_bytes(get, 0));
    }
    sqlite3_reset(get);
    return bytes;
}

struct Lookup {
    std::string qualified_name;
    std::uint64_t id;
    std::vector<std::string> outgoing_keys;  // for the baseline, which does not decode
};

// Each lookup pairs a random node's name with an independent random id from 1 to the node count.
// One pass over the edges then collects every outgoing key for each requested id; `wanted` maps an
// id to all the lookups that drew it.
std::vector<Lookup> random_lookups(const CodeGraph& graph) {
    std::mt19937_64 random(7);
    std::vector<Lookup> lookups;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;  // id -> lookups asking for it
    for (std::size_t i = 0; i < kLookups; ++i) {
        const Node& node = graph.nodes()[random() % graph.nodes().size()];
        const std::uint64_t id = random() % graph.nodes().size() + 1;
        lookups.push_back({node.qualified_name, id, {}});
        wanted[id].push_back(i);
    }
    for (const Edge& edge : graph.edges()) {
        auto it = wanted.find(edge.source_id);
        if (it == wanted.end()) continue;
        const std::string key = edge_key(edge.source_id, edge.target_id, edge.edge_type);
        for (std::size_t i : it->second) lookups[i].outgoing_keys.push_back(key);
    }
    return lookups;
}

// Write figures are set once. Read figures start at 1e9, so the first round's `std::min` always
// replaces them.
struct Figures {
    double write = 0, write_wall = 0, scan_nodes = 1e9, scan_edges = 1e9, lookups = 1e9;
    // Store only: the scans that queries use, every record checked in place
    // and none copied out.
    double visit_nodes = 1e9, visit_edges = 1e9;
    // Baselines only: the scans again, each row copied out into a pair of
    // strings, as a reader that returns rows must.
    double copied_nodes = 1e9, copied_edges = 1e9;
};

// CPU time of this thread: other jobs on the machine disturb it far less
// than wall time. Writes also report wall time, which includes the syncs.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <class Body>
double timed(Body body) {
    const double start = thread_cpu_seconds();
    body();
    return thread_cpu_seconds() - start;
}

template <class Body>
std::pair<double, double> timed_with_wall(Body body) {
    const auto wall_start = Clock::now();
    const double cpu = timed(body);
    return {cpu, seconds_since(wall_start)};
}

void store_reads(GraphStore& store, const std::vector<Lookup>& lookups, Figures& figures) {
    std::size_t seen = 0;
    figures.scan_nodes = std::min(figures.scan_nodes, timed([&] { seen += must(store.all_nodes(), "all_nodes").size(); }));
    figures.scan_edges = std::min(figures.scan_edges, timed([&] { seen += must(store.all_edges(), "all_edges").size(); }));
    figures.visit_nodes = std::min(figures.visit_nodes, timed([&] {
        must(store.visit_nodes([&](const NodeView& node) { seen += node.id != 0; }), "visit_nodes");
    }));
    figures.visit_edges = std::min(figures.visit_edges, timed([&] {
        must(store.visit_edges([&](const EdgeView& edge) { seen += edge.source_id != 0; }), "visit_edges");
    }));
    figures.lookups = std::min(figures.lookups, timed([&] {
        for (const Lookup& lookup : lookups) {
            seen += must(store.get_node(lookup.qualified_name), "get_node").has_value();
            // The store's `outgoing_edges` does the work that the bare side does by hand: the list
            // lookup plus one edge read per key.
            seen += must(store.outgoing_edges(lookup.id), "outgoing_edges").size();
        }
    }));
    if (seen == 0) die("store reads", "nothing read");
}

void bare_reads(BareDb& db, const std::vector<Lookup>& lookups, Figures& figures) {
    sqlite3_stmt* get_node = db.statement("SELECT value FROM nodes WHERE key = ?1");
    sqlite3_stmt* get_list = db.statement("SELECT value FROM edges_by_source WHERE key = ?1");
    sqlite3_stmt* get_edge = db.statement("SELECT value FROM edges WHERE key = ?1");
    std::size_t seen = 0;
    figures.scan_nodes = std::min(figures.scan_nodes, timed([&] { seen += bare_scan(db, "nodes"); }));
    figures.scan_edges = std::min(figures.scan_edges, timed([&] { seen += bare_scan(db, "edges"); }));
    figures.copied_nodes = std::min(figures.copied_nodes, timed([&] { seen += bare_scan_copied(db, "nodes"); }));
    figures.copied_edges = std::min(figures.copied_edges, timed([&] { seen += bare_scan_copied(db, "edges"); }));
    figures.lookups = std::min(figures.lookups, timed([&] {
        for (const Lookup& lookup : lookups) {
            seen += bare_get(get_node, lookup.qualified_name);
            seen += bare_get(get_list, std::to_string(lookup.id));
            // The edge keys were computed beforehand, so the bare side reads each edge value
            // without decoding the list.
            for (const std::string& key : lookup.outgoing_keys) seen += bare_get(get_edge, key);
        }
    }));
    if (seen == 0) die("bare reads", "nothing read");
}

// The visit figures are set against the bare non-copying scans, and `all_nodes`/`all_edges` also
// against the copying scans.
void print_ratios(const char* baseline, const Figures& store, const Figures& bare) {
    std::printf("against %s:\n", baseline);
    std::printf("  write_graph        %6.2fx  (%.3f s vs %.3f s; wall %.3f s vs %.3f s, %.2fx)\n",
                store.write / bare.write, store.write, bare.write, store.write_wall, bare.write_wall,
                store.write_wall / bare.write_wall);
    std::printf("  all_nodes          %6.2fx  (%.3f s vs %.3f s)\n", store.scan_nodes / bare.scan_nodes,
                store.scan_nodes, bare.scan_nodes);
    std::printf("  all_edges          %6.2fx  (%.3f s vs %.3f s)\n", store.scan_edges / bare.scan_edges,
                store.scan_edges, bare.scan_edges);
    std::printf("  10k point reads    %6.2fx  (%.3f s vs %.3f s)\n", store.lookups / bare.lookups, store.lookups,
                bare.lookups);
    std::printf("  visit_nodes        %6.2fx  (%.3f s vs %.3f s)\n", store.visit_nodes / bare.scan_nodes,
                store.visit_nodes, bare.scan_nodes);
    std::printf("  visit_edges        %6.2fx  (%.3f s vs %.3f s)\n", store.visit_edges / bare.scan_edges,
                store.visit_edges, bare.scan_edges);
    std::printf("  all_nodes vs rows copied out  %6.2fx  (%.3f s vs %.3f s)\n", store.scan_nodes / bare.copied_nodes,
                store.scan_nodes, bare.copied_nodes);
    std::printf("  all_edges vs rows copied out  %6.2fx  (%.3f s vs %.3f s)\n", store.scan_edges / bare.copied_edges,
                store.scan_edges, bare.copied_edges);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/mivora_bench_store_XXXXXX";
    if (!mkdtemp(pattern)) die("mkdtemp", "failed");
    const std::string dir = pattern;
    const std::string store_path = dir + "/store.gstore", plain_path = dir + "/plain.db", tuned_path = dir + "/tuned.db";
    // Plain: SQLite's defaults. Tuned: the store's own connection settings,
    // and its write settings on the connection that writes.
    const std::string plain_settings = "PRAGMA locking_mode=EXCLUSIVE;";
    // Tuned: the store's new-file settings, exclusive locking and the store's connection settings;
    // the write settings are added only on the connection that writes.
    const std::string tuned_settings = std::string(kNewFileSettings) + plain_settings + kConnectionSettings;
    const std::string tuned_write_settings = tuned_settings + kWriteSettings;

    const CodeGraph graph = synthetic_graph();
    const std::vector<Lookup> lookups = random_lookups(graph);
    std::printf("graph: %zu nodes, %zu edges; peak rss with the graph built: %ld MiB\n", graph.nodes().size(),
                graph.edges().size(), peak_rss_mib());

    Figures store, plain, tuned;
    {
        // The writer is closed at the end of this block, before the reader opens the file.
        auto writer = must(open_store(store_path), "open_store");
        std::tie(store.write, store.write_wall) = timed_with_wall([&] { must(writer.write_graph(graph), "write_graph"); });
    }
    std::printf("peak rss after write_graph: %ld MiB\n", peak_rss_mib());
    // The store's reads come before the baselines' rows are built: freeing
    // millions of prepared rows leaves a fragmented heap that would slow
    // every allocation of a decoded record. The baselines do not allocate
    // while reading, so their order does not matter to them.
    {
        auto reader = must(open_store(store_path), "open_store");
        for (int round = 0; round < kReadRounds; ++round) store_reads(reader, lookups, store);
    }
    {
        // The prepared rows and both connections are freed at the end of this block; the files are
        // reopened below for reading.
        std::vector<BareTable> tables = bare_rows(graph);
        BareDb plain_db(plain_path);
        plain_db.exec(plain_settings);
        // Plain inserts rows in graph order, tuned presorts them by key.
        std::tie(plain.write, plain.write_wall) = timed_with_wall([&] { bare_insert(plain_db, tables, false); });
        BareDb tuned_db(tuned_path);
        tuned_db.exec(tuned_write_settings);
        std::tie(tuned.write, tuned.write_wall) = timed_with_wall([&] { bare_insert(tuned_db, tables, true); });
    }
    {
        BareDb plain_db(plain_path), tuned_db(tuned_path);
        plain_db.exec(plain_settings);
        tuned_db.exec(tuned_settings);
        // Rounds alternate between the plain and tuned files, and each figure keeps its minimum.
        for (int round = 0; round < kReadRounds; ++round) {
            bare_reads(plain_db, lookups, plain);
            bare_reads(tuned_db, lookups, tuned);
        }
    }

    print_ratios("plain SQLite (defaults, rows inserted in graph order)", store, plain);
    print_ratios("tuned SQLite (the store's settings, rows presorted by key)", store, tuned);
    std::printf("peak rss (whole run, including the baselines' prepared rows): %ld MiB\n", peak_rss_mib());

    std::error_code ignored;
    // The `error_code` overload reports a failed removal there instead of throwing, and the result
    // is ignored.
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
