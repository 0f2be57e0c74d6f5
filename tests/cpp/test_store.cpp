// GraphStore and the catalogue operations over real files: table contents,
// orders, locking, failures, permissions.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "store/catalogue.h"
#include "store/codec.h"
#include "store/graph_store.h"
#include "storage/database.h"

using namespace mivora;

namespace {


// Makes a fresh directory under /tmp with mkdtemp and removes it, with everything in it, when the
// test ends. path_ stays empty if creation failed.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/mivora_store_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        // Errors are collected instead of thrown, so cleanup never throws from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Not copyable, so exactly one object removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline void write_text_file(const std::string& path, const std::string& contents) {
    // Binary mode writes the bytes unchanged. The temporary stream is closed, and so flushed, at
    // the end of the statement.
    std::ofstream(path, std::ios::binary) << contents;
}

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes, white space included. A missing file gives the empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain SQLite connection, for looking at or damaging a store file that no
// GraphStore holds.
class RawDb {
public:
    // Opened without SQLITE_OPEN_CREATE, so a missing file is never created here. The result code
    // is not checked, so a failed open only shows up in later calls.
    explicit RawDb(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Returns the SQLite result code, which the locking tests compare with SQLITE_OK and
    // SQLITE_BUSY.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // Every row of a query, each column as its bytes.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            check::fail(__FILE__, __LINE__, "prepare: " + sql + ": " + sqlite3_errmsg(db_));
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // Text and blob columns alike are read as bytes. The blob is fetched before its
                // byte count, the order SQLite needs for the length to be right, and the explicit
                // length keeps zero bytes. A null pointer, from NULL or an empty value, becomes
                // the empty string.
                const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
                row.emplace_back(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // key/value pairs of a store table, in key order.
    std::vector<std::pair<std::string, std::string>> table(const std::string& name) {
        std::vector<std::pair<std::string, std::string>> out;
        // The table name is double-quoted as an identifier. Under SQLite's default BINARY
        // collation, the rows come back in byte order of key.
        for (auto& row : rows("SELECT key, value FROM \"" + name + "\" ORDER BY key"))
            out.emplace_back(row[0], row[1]);
        return out;
    }

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Runs body in a forked child and returns its exit status (body's result),
// or -1 when the child did not exit normally. The child never returns into
// the test harness.
inline int run_in_child(const std::function<int()>& body) {
    // Flushing first keeps output buffered before the fork from being written by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int code = body();
        // Flushed here because _exit on the next line leaves stdio buffers unwritten and runs no
        // exit handlers.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // Also gives -1 when the fork or the wait fails, or when the child was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drops root to nobody inside a child, so permission checks apply.
inline bool become_nobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// True when some other process holds a POSIX lock on the bytes SQLite locks
// (PENDING_BYTE and the shared range after it).
inline bool locked_by_other_process(const std::string& path) {
    // POSIX record locks belong to a process, and F_GETLK never reports the caller's own locks.
    // This function therefore only sees another process's lock, which is why the tests call it
    // from a forked child to see the parent's locks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;
    probe.l_len = 512;
    // F_GETLK sets l_type to F_UNLCK when a write lock on the range could be taken; otherwise it
    // describes the conflicting lock.
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// The exact text open_store gives while another connection holds the file. It is compared as a
// whole string.
const std::string kLocked = "Store error: Database already open. Cannot acquire lock.";

std::string error_text(const CoreError& error) { return error.message(); }

// The value of a successful result, by value; a failure is recorded.
template <class T>
T got(Result<T> result) {
    if (!result) {
        check::fail(__FILE__, __LINE__, "unexpected failure: " + result.error().message());
        return T{};
    }
    return std::move(*result);
}

template <class T>
std::string failure(const Result<T>& result) {
    // A success renders as "<succeeded>", which no expected error text equals, so the mismatch
    // prints both sides.
    return result ? std::string("<succeeded>") : result.error().message();
}

Edge make_edge(std::uint64_t source, std::uint64_t target, EdgeType type, std::optional<double> confidence = {}) {
    // Properties stay empty, so two edges made here differ only in their ends, type and
    // confidence.
    return Edge{source, target, type, confidence, {}};
}

bool same_edge(const Edge& a, const Edge& b) {
    return a.source_id == b.source_id && a.target_id == b.target_id && a.edge_type == b.edge_type &&
           a.confidence == b.confidence && a.properties == b.properties;
}

bool same_edges(const std::vector<Edge>& a, const std::vector<Edge>& b) {
    // The four-iterator equal also returns false for lists of different length.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_edge);
}

std::vector<std::string> edge_keys(const std::vector<Edge>& edges) {
    std::vector<std::string> keys;
    // Keys look like "3:5:CALLS": source, target and type name joined by colons, as the table
    // checks below spell them.
    for (const Edge& edge : edges) keys.push_back(edge_key(edge.source_id, edge.target_id, edge.edge_type));
    return keys;
}

std::vector<std::string> qualified_names(const std::vector<Node>& nodes) {
    std::vector<std::string> names;
    for (const Node& node : nodes) names.push_back(node.qualified_name);
    return names;
}

// prefix followed by n in decimal.
std::string numbered(std::string_view prefix, int n) {
    std::string out(prefix);
    out.append(std::to_string(n));
    return out;
}

// The encoded list value the by-file and by-edge tables store, built here for comparing raw rows.
std::string list_value(std::vector<std::string_view> texts) { return encode_text_list(texts); }

// Project, folder, file and two functions named run in different files; node
// 3 has an outgoing CALLS edge added before its CONTAINS_FILE edge.
CodeGraph small_graph() {
    // Nodes get ids 1 to 5 in add order, which the edges below and the node_by_id table rely on.
    // Only a.py::run carries a property.
    CodeGraph graph("shop", 1);
    graph.add_node(NodeLabel::Project, "shop", "shop", std::nullopt, 0, 0);
    graph.add_node(NodeLabel::Folder, "app", "shop::__folder__::app", std::nullopt, 0, 0);
    graph.add_node(NodeLabel::File, "a.py", "shop::app/a.py::__file__", "app/a.py", 0, 0);
    graph.add_node(NodeLabel::Function, "run", "shop::app/a.py::run", "app/a.py", 1, 5);
    graph.add_node(NodeLabel::Function, "run", "shop::app/b.py::run", "app/b.py", 1, 2);
    graph.set_node_property("shop::app/a.py::run", "route_path", "/x");
    graph.add_edge(make_edge(1, 2, EdgeType::ContainsFolder));
    graph.add_edge(make_edge(2, 3, EdgeType::ContainsFile));
    graph.add_edge(make_edge(3, 5, EdgeType::Calls, 0.5));
    // Added after 3→5, so node 3's outgoing list is not in key order, and edges_by_source must
    // keep that order.
    graph.add_edge(make_edge(3, 4, EdgeType::ContainsFile));
    graph.add_edge(make_edge(4, 5, EdgeType::Calls, 0.9));
    return graph;
}

Result<void> write(const std::string& path, const CodeGraph& graph, bool replace = false) {
    // The store lives only inside this call, so its lock on the file is released before the caller
    // opens the file again.
    auto store = open_store(path);
    if (!store) return std::unexpected(store.error());
    return store->write_graph(graph, replace);
}

}  // namespace

// ---------------------------------------------------------------- storage engine

TEST(database_keys_are_ordered_and_prefix_scanned_by_bytes) {
    TempDir dir;
    auto db = Database::open(dir.file("kv.db"));
    CHECK(db.has_value());
    if (!db) return;
    Database& kv = **db;
    // The keys include the empty key and bytes above 0x7F. std::sort gives the order the scans
    // must match.
    const std::vector<std::string> keys = {"b", "\xFF\xFF\x7F", "a", "\xFF", "\xFE\xFF", "a\xFF", "\xFF\x01",
                                           "\xFF\xFF", "", "\xC3\xA9", "z"};
    {
        auto transaction = kv.begin_write();
        auto table = kv.open_table("t", ValueShape::Bytes);
        CHECK(transaction && table);
        if (!transaction || !table) return;
        for (const std::string& key : keys) CHECK(kv.put(*table, key, key + "=").has_value());
        // A second put of "b" replaces its value, so the count below stays at the number of
        // distinct keys.
        CHECK(kv.put(*table, "b", "").has_value());  // replaces, and stays an empty value
        CHECK(transaction->commit().has_value());
    }
    // The first table opened in this file is reached as id 0, outside any write transaction.
    const TableId table{0};
    auto collect = [&](std::optional<std::string> prefix) {
        std::vector<std::string> found;
        auto cursor = prefix ? kv.scan_prefix(table, *prefix) : kv.scan(table);
        CHECK(cursor.has_value());
        while (cursor && got(cursor->next())) found.emplace_back(cursor->key());
        return found;
    };
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());  // char_traits<char> compares as unsigned bytes
    CHECK(collect(std::nullopt) == sorted);
    // An empty prefix scans the whole table.
    CHECK(collect("") == sorted);
    CHECK(collect("\xFF") == (std::vector<std::string>{"\xFF", "\xFF\x01", "\xFF\xFF", "\xFF\xFF\x7F"}));
    CHECK(collect("\xFF\xFF") == (std::vector<std::string>{"\xFF\xFF", "\xFF\xFF\x7F"}));
    CHECK(collect("\xFE") == (std::vector<std::string>{"\xFE\xFF"}));
    CHECK(collect("a") == (std::vector<std::string>{"a", "a\xFF"}));
    CHECK(collect("c").empty());

    // Starting from "stale" shows that a hit overwrites the output, including with the empty value
    // stored for "b".
    std::string value = "stale";
    CHECK(got(kv.get(table, "", value)) && value == "=");
    CHECK(got(kv.get(table, "b", value)) && value.empty());
    // A missing key is a successful false, not an error.
    CHECK(!got(kv.get(table, "missing", value)));
    CHECK_EQ(got(kv.count(table)), std::uint64_t{keys.size()});
}

TEST(database_rows_put_in_bulk_end_as_put_one_by_one) {
    // Row counts around the rows-per-statement step; keys repeat within and
    // across statements (the later row wins), values may be empty.
    for (const std::size_t count : {0, 1, 31, 32, 33, 64, 70, 101}) {
        std::vector<std::string> keys;
        std::vector<std::string> values;
        for (std::size_t i = 0; i < count; ++i) {
            // Keys repeat. For i = 53, (53*7) % 53 = 0, the same key as i = 0. Rows with i % 40 ==
            // 39 use the number i - 5 instead. Every ninth value is empty.
            keys.push_back(std::to_string(i % 40 == 39 ? i - 5 : (i * 7) % 53));
            values.push_back(i % 9 == 0 ? std::string() : "v" + std::to_string(i));
        }
        std::vector<KeyValue> rows;
        for (std::size_t i = 0; i < count; ++i) rows.push_back({keys[i], values[i]});

        TempDir dir;
        auto db = Database::open(dir.file("kv.db"), FileUse::Built);
        CHECK(db.has_value());
        if (!db) return;
        Database& kv = **db;
        auto transaction = kv.begin_write();
        auto one_by_one = kv.open_table("one_by_one", ValueShape::Bytes);
        auto in_bulk = kv.open_table("in_bulk", ValueShape::Bytes);
        CHECK(transaction && one_by_one && in_bulk);
        if (!transaction || !one_by_one || !in_bulk) return;
        for (const KeyValue& row : rows) CHECK(kv.put(*one_by_one, row.key, row.value).has_value());
        // Both tables get the same rows in one transaction. put_rows must leave the same final
        // contents, with the later row of a repeated key winning.
        CHECK(kv.put_rows(*in_bulk, rows).has_value());
        CHECK(transaction->commit().has_value());

        auto rows_of = [&](TableId table) {
            std::vector<std::pair<std::string, std::string>> found;
            auto cursor = kv.scan(table);
            CHECK(cursor.has_value());
            while (cursor && got(cursor->next())) found.emplace_back(cursor->key(), cursor->value());
            return found;
        };
        const auto expected = rows_of(*one_by_one);
        CHECK(rows_of(*in_bulk) == expected);
        // Rules out both tables coming out empty and still comparing equal.
        CHECK(count == 0 || !expected.empty());
        // After commit, no rollback journal file remains beside the database.
        CHECK(!exists(dir.file("kv.db") + "-journal"));
    }
}

TEST(database_transaction_dropped_without_commit_leaves_nothing) {
    TempDir dir;
    auto db = Database::open(dir.file("kv.db"));
    CHECK(db.has_value());
    if (!db) return;
    {
        auto transaction = (*db)->begin_write();
        // Creates table 0 and commits it, so the next transaction only has a row to lose.
        CHECK(transaction && (*db)->open_table("t", ValueShape::Text) && transaction->commit());
    }
    {
        // Dropped at the end of this block without commit, so the put inside it must not survive.
        auto transaction = (*db)->begin_write();
        CHECK((*db)->put(TableId{0}, "k", "v").has_value());
    }
    CHECK_EQ(got((*db)->count(TableId{0})), std::uint64_t{0});
    auto transaction = (*db)->begin_write();
    // A new write transaction can begin, so the dropped one released its hold on the database.
    CHECK(transaction.has_value());
}

// ---------------------------------------------------------------- opening

TEST(new_file_mode_is_0666_less_the_umask) {
    TempDir dir;
    const mode_t masks[] = {022, 002, 0, 077};
    // umask returns the old mask, so setting 0 here only saves it; it is restored after the loop.
    // With mask 022, a new store file gets 0666 & ~022 = 0644.
    const mode_t saved = ::umask(0);
    for (mode_t mask : masks) {
        ::umask(mask);
        const std::string path = dir.file("mode" + std::to_string(mask) + ".gstore");
        CHECK(open_store(path).has_value());
        struct stat st {};
        CHECK(::stat(path.c_str(), &st) == 0);
        CHECK_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    ::umask(saved);
}

TEST(a_new_file_holds_the_nine_tables_empty) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(open_store(path).has_value());
    RawDb raw(path);
    // Rows of sqlite_master in rowid order, which follows creation order.
    const auto tables = raw.rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    const std::vector<std::string> expected = {"nodes", "node_by_id", "nodes_by_label", "nodes_by_file", "edges",
                                               "edges_by_source", "edges_by_target", "file_hashes", "projects"};
    CHECK_EQ(tables.size(), expected.size());
    for (std::size_t i = 0; i < std::min(tables.size(), expected.size()); ++i) {
        CHECK_EQ(tables[i][0], expected[i]);
        // Only these two tables hold text values. All nine have a text primary key and no rowid.
        const bool text_valued = expected[i] == "node_by_id" || expected[i] == "nodes_by_label";
        CHECK(tables[i][1].find(text_valued ? "value TEXT NOT NULL" : "value BLOB NOT NULL") != std::string::npos);
        CHECK(tables[i][1].find("key TEXT PRIMARY KEY NOT NULL") != std::string::npos);
        CHECK(tables[i][1].find("WITHOUT ROWID") != std::string::npos);
        CHECK(raw.table(expected[i]).empty());
    }
}

TEST(reopening_an_indexed_file_changes_nothing_and_leaves_no_side_file) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(write(path, small_graph()).has_value());
    // A byte-for-byte copy of the file, so reopening and counting must write nothing at all.
    const std::string before = read_whole_file(path);
    {
        auto store = open_store(path);
        CHECK(store.has_value());
        if (store) CHECK_EQ(got(store->count_nodes()), std::uint64_t{5});
    }
    CHECK(read_whole_file(path) == before);
    CHECK(!exists(path + "-journal"));
    CHECK(!exists(path + "-wal"));
}

TEST(open_failures_are_store_errors_with_the_engine_text) {
    TempDir dir;
    const std::string not_db = dir.file("notes.gstore");
    // Two hundred bytes of 'x' are no database header, so the open fails and the file stays as it
    // was.
    write_text_file(not_db, std::string(200, 'x'));
    CHECK_EQ(failure(open_store(not_db)), std::string("Store error: file is not a database"));
    CHECK_EQ(read_whole_file(not_db), std::string(200, 'x'));

    const std::string directory = dir.file("dir.gstore");
    ::mkdir(directory.c_str(), 0755);
    CHECK(failure(open_store(directory)).starts_with("Store error: "));

    const std::string no_parent = dir.file("missing/p.gstore");
    // A missing parent directory is not created, and neither is the file.
    CHECK_EQ(failure(open_store(no_parent)), std::string("Store error: unable to open database file"));
    CHECK(!exists(no_parent));
}

TEST(names_sqlite_treats_specially_are_plain_relative_paths) {
    TempDir dir;
    char saved[4096];
    CHECK(::getcwd(saved, sizeof saved) != nullptr);
    // Works inside the temp directory so the relative names land there. The original directory is
    // restored at the end.
    CHECK(::chdir(dir.path().c_str()) == 0);
    // A URI-looking name and the in-memory name are both taken as ordinary relative file names.
    // Each file exists afterwards, and reopening it finds the five nodes.
    for (const char* name : {"file:p.gstore?mode=ro", ":memory:"}) {
        {
            auto store = open_store(name);
            CHECK(store.has_value());
            if (store) CHECK(store->write_graph(small_graph()).has_value());
        }
        CHECK(exists(dir.file(name)));
        auto reopened = open_store(name);
        CHECK(reopened && got(reopened->count_nodes()) == 5);
    }
    CHECK(::chdir(saved) == 0);
    CHECK_EQ(failure(open_store("")), std::string("Store error: unable to open database file"));
}

// ---------------------------------------------------------------- locking

TEST(a_second_store_in_this_process_fails_and_the_holder_keeps_working) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    auto holder = open_store(path);
    CHECK(holder.has_value());
    if (!holder) return;
    auto second = open_store(path);
    CHECK(!second.has_value());
    if (!second) {
        CHECK(second.error().kind == ErrorKind::Store);
        CHECK_EQ(error_text(second.error()), kLocked);
    }
    // The failed opener must not have released the holder's file locks.
    CHECK_EQ(run_in_child([&] { return locked_by_other_process(path) ? 0 : 1; }), 0);
    CHECK(holder->write_graph(small_graph()).has_value());
    CHECK_EQ(got(holder->count_nodes()), std::uint64_t{5});
    // The file is still locked after the write, so another open fails the same way.
    CHECK_EQ(failure(open_store(path)), kLocked);
    // Assigning an error destroys the held store, which must release the file.
    holder = std::unexpected(CoreError::other("dropped"));
    CHECK_EQ(run_in_child([&] { return locked_by_other_process(path) ? 0 : 1; }), 1);
    auto reopened = open_store(path);
    CHECK(reopened.has_value());
    if (reopened) CHECK_EQ(got(reopened->count_nodes()), std::uint64_t{5});
}

TEST(another_process_holding_the_file_makes_open_fail_at_once) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    int to_child[2], to_parent[2];
    // to_parent carries the child's 'y' or 'n' after its open. to_child holds the child until the
    // parent sends a byte.
    CHECK(::pipe(to_child) == 0 && ::pipe(to_parent) == 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        auto store = open_store(path);
        byte = store ? 'y' : 'n';
        (void)!::write(to_parent[1], &byte, 1);
        (void)!::read(to_child[0], &byte, 1);
        ::_exit(0);
    }
    char opened = 0;
    CHECK(::read(to_parent[0], &opened, 1) == 1);
    CHECK_EQ(opened, 'y');
    // Fails twice without waiting while the child holds the file.
    CHECK_EQ(failure(open_store(path)), kLocked);
    CHECK_EQ(failure(open_store(path)), kLocked);
    const char go = 'g';
    // Releases the child. Once it has exited, its locks are gone and the open succeeds.
    CHECK(::write(to_child[1], &go, 1) == 1);
    int status = 0;
    CHECK(::waitpid(pid, &status, 0) == pid);
    CHECK(open_store(path).has_value());
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(any_sqlite_connection_with_a_lock_counts_as_an_opener) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(open_store(path).has_value());
    {
        RawDb writer(path);
        // BEGIN IMMEDIATE takes a write lock, and open_store reports that as already open too.
        CHECK_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        CHECK_EQ(failure(open_store(path)), kLocked);
        writer.exec("ROLLBACK");
    }
    {
        auto store = open_store(path);
        CHECK(store.has_value());
        RawDb reader(path);
        // While a store is open, even a plain read from another connection gets SQLITE_BUSY, so
        // the store's lock shuts out readers as well.
        CHECK_EQ(reader.exec("SELECT count(*) FROM nodes"), SQLITE_BUSY);
    }
}

// ---------------------------------------------------------------- writing and reading

TEST(write_graph_fills_every_table) {
    TempDir dir;
    const std::string path = dir.file("shop.gstore");
    const CodeGraph graph = small_graph();
    CHECK(write(path, graph).has_value());
    RawDb raw(path);

    std::vector<std::pair<std::string, std::string>> nodes;
    for (const char* qn : {"shop", "shop::__folder__::app", "shop::app/a.py::__file__", "shop::app/a.py::run",
                           "shop::app/b.py::run"})
        nodes.emplace_back(qn, encode_node(*graph.node_by_qualified_name(qn)));
    CHECK(raw.table("nodes") == nodes);

    // node_by_id keys are decimal ids written as text.
    CHECK(raw.table("node_by_id") == (std::vector<std::pair<std::string, std::string>>{
                                         {"1", "shop"},
                                         {"2", "shop::__folder__::app"},
                                         {"3", "shop::app/a.py::__file__"},
                                         {"4", "shop::app/a.py::run"},
                                         {"5", "shop::app/b.py::run"}}));
    // Of the two Function nodes named run, the later one in the node list.
    CHECK(raw.table("nodes_by_label") == (std::vector<std::pair<std::string, std::string>>{
                                             {"File::a.py", "shop::app/a.py::__file__"},
                                             {"Folder::app", "shop::__folder__::app"},
                                             {"Function::run", "shop::app/b.py::run"},
                                             {"Project::shop", "shop"}}));
    // Only nodes with a file path appear in nodes_by_file, each file's names in node order. The
    // project and folder nodes are absent.
    CHECK(raw.table("nodes_by_file") ==
          (std::vector<std::pair<std::string, std::string>>{
              {"app/a.py", list_value({"shop::app/a.py::__file__", "shop::app/a.py::run"})},
              {"app/b.py", list_value({"shop::app/b.py::run"})}}));

    std::vector<std::pair<std::string, std::string>> edges;
    for (const Edge& edge : graph.edges())
        edges.emplace_back(edge_key(edge.source_id, edge.target_id, edge.edge_type), encode_edge(edge));
    // The edges table is keyed by edge_key, so its rows come back sorted by that key.
    std::sort(edges.begin(), edges.end());
    CHECK(raw.table("edges") == edges);

    // Per node, edge list order, not key order.
    CHECK(raw.table("edges_by_source") == (std::vector<std::pair<std::string, std::string>>{
                                              {"1", list_value({"1:2:CONTAINS_FOLDER"})},
                                              {"2", list_value({"2:3:CONTAINS_FILE"})},
                                              {"3", list_value({"3:5:CALLS", "3:4:CONTAINS_FILE"})},
                                              {"4", list_value({"4:5:CALLS"})}}));
    // No empty lists are written: node 1 has no incoming row, and node 5 has no outgoing one.
    CHECK(raw.table("edges_by_target") == (std::vector<std::pair<std::string, std::string>>{
                                              {"2", list_value({"1:2:CONTAINS_FOLDER"})},
                                              {"3", list_value({"2:3:CONTAINS_FILE"})},
                                              {"4", list_value({"3:4:CONTAINS_FILE"})},
                                              {"5", list_value({"3:5:CALLS", "4:5:CALLS"})}}));
    CHECK(raw.table("file_hashes").empty());
    CHECK(raw.table("projects").empty());
    // Text-valued tables hold text, the others blobs.
    CHECK(raw.rows("SELECT DISTINCT typeof(value) FROM node_by_id") == (std::vector<std::vector<std::string>>{{"text"}}));
    CHECK(raw.rows("SELECT DISTINCT typeof(value) FROM nodes") == (std::vector<std::vector<std::string>>{{"blob"}}));
}

TEST(point_reads_find_what_was_written) {
    TempDir dir;
    const CodeGraph graph = small_graph();
    auto store = open_store(dir.file("p.gstore"));
    CHECK(store.has_value());
    if (!store) return;
    CHECK(store->write_graph(graph).has_value());

    // get_node returns a Result holding an optional node. A missing name, the empty name or an
    // unused id such as 0 or 6 gives a successful nullopt.
    auto run = store->get_node("shop::app/a.py::run");
    CHECK(run.has_value() && run->has_value() && **run == *graph.node_by_qualified_name("shop::app/a.py::run"));
    auto by_id = store->get_node_by_id(5);
    CHECK(by_id.has_value() && by_id->has_value() && (*by_id)->qualified_name == "shop::app/b.py::run");
    CHECK(got(store->get_node("shop::nope")) == std::nullopt);
    CHECK(got(store->get_node("")) == std::nullopt);
    CHECK(got(store->get_node_by_id(6)) == std::nullopt);
    CHECK(got(store->get_node_by_id(0)) == std::nullopt);

    // Edge lists come back in the order the edges were added, not in key order.
    auto out3 = store->outgoing_edges(3);
    CHECK(out3 && same_edges(*out3, {make_edge(3, 5, EdgeType::Calls, 0.5), make_edge(3, 4, EdgeType::ContainsFile)}));
    auto in5 = store->incoming_edges(5);
    CHECK(in5 && same_edges(*in5, {make_edge(3, 5, EdgeType::Calls, 0.5), make_edge(4, 5, EdgeType::Calls, 0.9)}));
    CHECK(got(store->outgoing_edges(5)).empty());
    CHECK(got(store->incoming_edges(1)).empty());
    CHECK_EQ(got(store->count_nodes()), std::uint64_t{5});
    CHECK_EQ(got(store->count_edges()), std::uint64_t{5});
}

TEST(full_scans_follow_the_byte_order_of_keys) {
    TempDir dir;
    CodeGraph graph("p", 1);
    // U+E000 before U+10000 in bytes (UTF-16 order would put it after).
    const std::vector<std::string> names = {"b", "\xF0\x90\x80\x80", "a", "z", "\xEE\x80\x80", "Z", "ab", "\x7F", "é"};
    for (const std::string& name : names) graph.add_node(NodeLabel::Function, name, name, std::nullopt, 0, 0);
    // Twelve class nodes take ids 10 to 21, so the edge keys mix one-digit and two-digit ids.
    for (int id = 1; id <= 12; ++id) graph.add_node(NodeLabel::Class, "c", numbered("c", id), {}, 0, 0);
    graph.add_edge(make_edge(2, 1, EdgeType::Calls));
    graph.add_edge(make_edge(10, 2, EdgeType::Calls));
    graph.add_edge(make_edge(2, 10, EdgeType::Calls));
    graph.add_edge(make_edge(1, 2, EdgeType::CalledBy));
    graph.add_edge(make_edge(1, 2, EdgeType::Calls));
    auto store = open_store(dir.file("p.gstore"));
    CHECK(store && store->write_graph(graph).has_value());
    if (!store) return;

    std::vector<std::string> expected = qualified_names(graph.nodes());
    std::sort(expected.begin(), expected.end());
    CHECK(expected.front() == "Z" &&
          std::vector<std::string>(expected.end() - 4, expected.end()) ==
              (std::vector<std::string>{"\x7F", "é", "\xEE\x80\x80", "\xF0\x90\x80\x80"}));
    auto nodes = store->all_nodes();
    CHECK(nodes && qualified_names(*nodes) == expected);
    auto edges = store->all_edges();
    // Key order works on the text: "10:2" comes before "1:2" because '0' sorts below ':', and
    // likewise "2:10" comes before "2:1".
    CHECK(edges && edge_keys(*edges) == (std::vector<std::string>{"10:2:CALLS", "1:2:CALLED_BY", "1:2:CALLS",
                                                                  "2:10:CALLS", "2:1:CALLS"}));
}

TEST(a_larger_graph_reads_back_as_the_graph_lists_it) {
    TempDir dir;
    CodeGraph graph("big", 1);
    // Labels cycle through 12 values, names repeat every 40, and every third node has no file. The
    // count of 300 below depends on the 300 qualified names being distinct.
    for (int i = 0; i < 300; ++i)
        graph.add_node(static_cast<NodeLabel>(i % 12), numbered("n", i % 40), numbered("big::", (i * 7919) % 1000),
                       i % 3 ? std::optional<std::string>(numbered("f", i % 17)) : std::nullopt, i, i + 1);
    std::uint64_t state = 12345;
    // A fixed-seed generator keeps the 3000 edges the same on every run. Edge ends range over 1 to
    // 320, beyond the 300 nodes, and types over 15 values.
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    for (int i = 0; i < 3000; ++i)
        graph.add_edge(make_edge(next() % 320 + 1, next() % 320 + 1, static_cast<EdgeType>(next() % 15),
                                 next() % 2 ? std::optional<double>(0.25) : std::nullopt));
    auto store = open_store(dir.file("big.gstore"));
    CHECK(store && store->write_graph(graph).has_value());
    if (!store) return;

    int mismatches = 0;
    // Ids 0 and 301 to 325 have no node. They must read back as nullopt, along with whatever edge
    // lists the graph gives them.
    for (std::uint64_t id = 0; id <= 325; ++id) {
        std::vector<Edge> out, in;
        for (const Edge& edge : graph.edges()) {
            if (edge.source_id == id) out.push_back(edge);
            if (edge.target_id == id) in.push_back(edge);
        }
        if (!same_edges(got(store->outgoing_edges(id)), out)) ++mismatches;
        if (!same_edges(got(store->incoming_edges(id)), in)) ++mismatches;
        const Node* node = graph.node_by_id(id);
        auto stored = got(store->get_node_by_id(id));
        if (node ? !(stored && *stored == *node) : stored.has_value()) ++mismatches;
    }
    CHECK_EQ(mismatches, 0);
    std::vector<std::string> keys = edge_keys(graph.edges());
    std::sort(keys.begin(), keys.end());
    CHECK(edge_keys(got(store->all_edges())) == keys);
    CHECK_EQ(got(store->count_nodes()), std::uint64_t{300});
}

// Edges may name ids that no node has, far beyond the graph's own: their
// lists are grouped all the same, each in list order.
TEST(edge_lists_of_ids_far_apart_keep_list_order) {
    TempDir dir;
    CodeGraph graph("far", 1);
    // Ids near 2^40 show that grouping by node does not depend on ids being small or close
    // together.
    const std::uint64_t far = std::uint64_t{1} << 40;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {
        {far, 7}, {3, far}, {far, 2}, {far + 1, far}, {3, 1}, {far, far + 1}, {3, 2}};
    for (const auto& [source, target] : pairs) graph.add_edge(make_edge(source, target, EdgeType::Calls, std::nullopt));
    auto store = open_store(dir.file("far.gstore"));
    CHECK(store && store->write_graph(graph).has_value());
    if (!store) return;
    for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{7}, far, far + 1}) {
        std::vector<Edge> out, in;
        for (const Edge& edge : graph.edges()) {
            if (edge.source_id == id) out.push_back(edge);
            if (edge.target_id == id) in.push_back(edge);
        }
        CHECK(same_edges(got(store->outgoing_edges(id)), out));
        CHECK(same_edges(got(store->incoming_edges(id)), in));
    }
}

TEST(damaged_values_fail_reads_with_the_decode_message) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(write(path, small_graph()).has_value());
    {
        RawDb raw(path);
        // Label field (bytes 8..11) of one node set to 12; one edge cut short.
        CHECK_EQ(raw.exec("UPDATE nodes SET value = substr(value, 1, 8) || x'0c000000' || substr(value, 13) "
                          "WHERE key = 'shop::app/a.py::run'"),
                 SQLITE_OK);
        CHECK_EQ(raw.exec("UPDATE edges SET value = substr(value, 1, 20) WHERE key = '3:4:CONTAINS_FILE'"), SQLITE_OK);
        // Every file-stamp value becomes one byte, and a row for project shop, path x, is added,
        // so both stamp reads fail.
        CHECK_EQ(raw.exec("UPDATE file_hashes SET value = x'00'"), SQLITE_OK);
        CHECK_EQ(raw.exec("INSERT INTO file_hashes VALUES('shop::x', x'0102')"), SQLITE_OK);
    }
    auto store = open_store(path);
    CHECK(store.has_value());
    if (!store) return;
    const std::string bad_label = "Store error: invalid value: integer `12`, expected variant index 0 <= i < 12";
    const std::string cut = "Store error: io error: unexpected end of file";
    CHECK_EQ(failure(store->all_nodes()), bad_label);
    CHECK_EQ(failure(store->get_node("shop::app/a.py::run")), bad_label);
    CHECK_EQ(failure(store->get_node_by_id(4)), bad_label);
    // Damage stays local: node 5 and node 4's edges still read.
    CHECK(store->get_node_by_id(5).has_value());
    CHECK_EQ(failure(store->all_edges()), cut);
    CHECK_EQ(failure(store->outgoing_edges(3)), cut);
    CHECK_EQ(failure(store->read_file_stamp("shop", "x")), cut);
    CHECK_EQ(failure(store->project_file_stamps("shop")), cut);
    CHECK(store->outgoing_edges(4).has_value());
}

TEST(visits_see_every_record_in_order_and_fail_like_the_full_scans) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(write(path, small_graph()).has_value());
    {
        auto store = open_store(path);
        CHECK(store.has_value());
        if (!store) return;
        std::vector<Node> nodes;
        CHECK(store->visit_nodes([&](const NodeView& view) { nodes.push_back(to_node(view)); }).has_value());
        CHECK(nodes == got(store->all_nodes()));
        std::vector<Edge> edges;
        CHECK(store->visit_edges([&](const EdgeView& view) { edges.push_back(to_edge(view)); }).has_value());
        CHECK(same_edges(edges, got(store->all_edges())));
    }
    {
        RawDb raw(path);
        // The fourth node in key order gets a property value ("/x") that is
        // not UTF-8; the first edge in key order is cut inside its property
        // count.
        CHECK_EQ(raw.exec("UPDATE nodes SET value = substr(value, 1, length(value) - 1) || x'80' "
                          "WHERE key = 'shop::app/a.py::run'"),
                 SQLITE_OK);
        CHECK_EQ(raw.exec("UPDATE edges SET value = substr(value, 1, 24) WHERE key = '1:2:CONTAINS_FOLDER'"),
                 SQLITE_OK);
    }
    auto store = open_store(path);
    CHECK(store.has_value());
    if (!store) return;
    const std::string bad_property = "Store error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1";
    const std::string cut = "Store error: io error: unexpected end of file";
    // In key order, shop::app/a.py::run is the fourth node, since '_' sorts below letters. The
    // damaged edge is the first edge key.
    int nodes_seen = 0, edges_seen = 0;
    CHECK_EQ(failure(store->visit_nodes([&](const NodeView&) { ++nodes_seen; })), bad_property);
    CHECK_EQ(failure(store->all_nodes()), bad_property);
    CHECK_EQ(failure(store->visit_edges([&](const EdgeView&) { ++edges_seen; })), cut);
    CHECK_EQ(failure(store->all_edges()), cut);
    // Records before the damaged one were seen; none after it.
    CHECK_EQ(nodes_seen, 3);
    CHECK_EQ(edges_seen, 0);
}

TEST(listed_edges_without_a_row_are_skipped) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(write(path, small_graph()).has_value());
    {
        RawDb raw(path);
        // The edge stays listed under node 3 in edges_by_source but loses its row.
        CHECK_EQ(raw.exec("DELETE FROM edges WHERE key = '3:5:CALLS'"), SQLITE_OK);
    }
    auto store = open_store(path);
    CHECK(store.has_value());
    if (!store) return;
    auto out3 = store->outgoing_edges(3);
    CHECK(out3 && same_edges(*out3, {make_edge(3, 4, EdgeType::ContainsFile)}));
}

TEST(writing_an_empty_graph_changes_no_table) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CHECK(write(path, small_graph()).has_value());
    // Without replace, an empty graph writes nothing, so the earlier five nodes and five edges
    // stay.
    CHECK(write(path, CodeGraph("shop", 1)).has_value());
    auto store = open_store(path);
    CHECK(store && got(store->count_nodes()) == 5 && got(store->count_edges()) == 5);
}

TEST(replace_existing_empties_every_table_first) {
    TempDir dir;
    const std::string path = dir.file("p.gstore");
    CodeGraph other("other", 1);
    other.add_node(NodeLabel::Project, "other", "other", std::nullopt, 0, 0);
    other.add_node(NodeLabel::File, "o.py", "other::o.py::__file__", "o.py", 0, 0);
    other.add_edge(make_edge(1, 2, EdgeType::ContainsFile));

    CHECK(write(path, small_graph()).has_value());
    {
        auto store = open_store(path);
        // A stamp is written so the check below shows that replacing also empties file_hashes.
        CHECK(store && store->write_file_stamps("shop", {{"app/a.py", {1, 2}}}).has_value());
    }
    CHECK(write(path, other, /*replace=*/true).has_value());
    {
        RawDb raw(path);
        CHECK(raw.table("nodes").size() == 2 && raw.table("edges").size() == 1);
        CHECK(raw.table("node_by_id").size() == 2 && raw.table("nodes_by_label").size() == 2);
        CHECK(raw.table("nodes_by_file") ==
              (std::vector<std::pair<std::string, std::string>>{{"o.py", list_value({"other::o.py::__file__"})}}));
        CHECK(raw.table("edges_by_source").size() == 1 && raw.table("edges_by_target").size() == 1);
        CHECK(raw.table("file_hashes").empty());
    }
    // Without replacement the rows of both graphs stay.
    CHECK(write(path, small_graph()).has_value());
    auto store = open_store(path);
    // Two nodes of other plus five of shop: the second write added to the tables instead of
    // replacing them.
    CHECK(store && got(store->count_nodes()) == 7);
}

TEST(file_stamps_are_read_back_per_project_in_byte_order) {
    TempDir dir;
    auto store = open_store(dir.file("p.gstore"));
    CHECK(store.has_value());
    if (!store) return;
    // A project's stamps come back in byte order of path: ":x" < ":y.py" < "Z.py" < "z.py" <
    // "é.py".
    CHECK(store->write_file_stamps("a", {{"z.py", {5, 6}}, {"é.py", {7, 8}}, {"Z.py", {1, 2}}, {":x", {3, 4}}})
              .has_value());
    CHECK(store->write_file_stamps("ab", {{"x.py", {9, 9}}}).has_value());
    CHECK(store->write_file_stamps("a:", {{"y.py", {9, 9}}}).has_value());
    CHECK(store->write_file_stamps("", {{"e.py", {9, 9}}}).has_value());
    CHECK(store->write_file_stamps("é", {{"f.py", {10, 11}}}).has_value());
    CHECK(store->write_file_stamps("é\xF4\x8F\xBF\xBF", {{"g.py", {12, 13}}}).has_value());

    CHECK(got(store->read_file_stamp("a", "é.py")) == (FileStamp{7, 8}));
    // A path or project without a stamp gives nullopt, not an error.
    CHECK(got(store->read_file_stamp("a", "x.py")) == std::nullopt);
    CHECK(got(store->read_file_stamp("b", "z.py")) == std::nullopt);

    auto paths_of = [&](std::string_view project) {
        std::vector<std::pair<std::string, FileStamp>> out;
        for (auto& record : got(store->project_file_stamps(project))) out.emplace_back(record.rel_path, record.stamp);
        return out;
    };
    using Stamps = std::vector<std::pair<std::string, FileStamp>>;
    // "a:" is a different project: its key a:::y.py begins with "a::" but
    // the path part would be ":y.py"; the key "a:::x" belongs to project a.
    CHECK(paths_of("a") == (Stamps{{":x", {3, 4}}, {":y.py", {9, 9}}, {"Z.py", {1, 2}}, {"z.py", {5, 6}},
                                   {"é.py", {7, 8}}}));
    CHECK(paths_of("ab") == (Stamps{{"x.py", {9, 9}}}));
    CHECK(paths_of("é") == (Stamps{{"f.py", {10, 11}}}));
    CHECK(paths_of("é\xF4\x8F\xBF\xBF") == (Stamps{{"g.py", {12, 13}}}));
    CHECK(paths_of("") == (Stamps{{"e.py", {9, 9}}}));
    CHECK(paths_of("b").empty());
}

// ---------------------------------------------------------------- catalogue

TEST(index_status_reports_counts_and_never_creates_a_file) {
    TempDir dir;
    const std::string path = dir.file("shop.gstore");
    // A missing file is reported as not indexed with zero counts, and it is not created.
    auto missing = index_status(path);
    CHECK(missing && !missing->indexed && missing->node_count == 0 && missing->edge_count == 0);
    CHECK(!exists(path));

    CHECK(open_store(path).has_value());
    // A store that exists but holds no graph is not indexed either.
    auto empty = index_status(path);
    CHECK(empty && !empty->indexed && empty->node_count == 0);

    CHECK(write(path, small_graph()).has_value());
    auto indexed = index_status(path);
    CHECK(indexed && indexed->indexed && indexed->node_count == 5 && indexed->edge_count == 5);
    // project_name stays empty here, even though the graph has a Project node.
    CHECK(indexed && !indexed->project_name.has_value());

    auto holder = open_store(path);
    // Status opens the file like any other opener, so it fails while holder is alive.
    CHECK_EQ(failure(index_status(path)), kLocked);
}

TEST(graph_schema_lists_each_label_and_type_once_in_byte_order) {
    TempDir dir;
    const std::string path = dir.file("shop.gstore");
    CodeGraph graph("shop", 1);
    graph.add_node(NodeLabel::Function, "f", "shop::f", "a.py", 1, 2);
    graph.add_node(NodeLabel::File, "a.py", "shop::a.py::__file__", "a.py", 0, 0);
    graph.add_node(NodeLabel::Class, "C", "shop::C", "a.py", 1, 2);
    graph.add_node(NodeLabel::Function, "g", "shop::g", "a.py", 3, 4);
    graph.add_edge(make_edge(1, 4, EdgeType::Calls));
    graph.add_edge(make_edge(4, 1, EdgeType::Calls));
    graph.add_edge(make_edge(2, 1, EdgeType::ContainsFile));
    graph.add_edge(make_edge(4, 2, EdgeType::CalledBy));
    CHECK(write(path, graph).has_value());
    auto schema = get_graph_schema(path);
    CHECK(schema.has_value());
    if (!schema) return;
    // Each label and type appears once, sorted by bytes; CALLS, used twice, is listed once.
    CHECK(schema->node_labels == (std::vector<std::string>{"Class", "File", "Function"}));
    CHECK(schema->edge_types == (std::vector<std::string>{"CALLED_BY", "CALLS", "CONTAINS_FILE"}));
    CHECK(schema->node_count == 4 && schema->edge_count == 4);

    const std::string fresh = dir.file("fresh.gstore");
    auto empty = get_graph_schema(fresh);
    CHECK(empty && empty->node_labels.empty() && empty->edge_types.empty() && empty->node_count == 0);
    // Unlike index_status, asking for the schema of a missing file creates it.
    CHECK(exists(fresh));
}

TEST(list_projects_keeps_gstore_entries_and_absorbs_their_failures) {
    TempDir dir;
    // A missing directory lists as empty, not as an error.
    CHECK(got(list_projects(dir.file("missing"))).empty());

    CHECK(write(dir.file("shop.gstore"), small_graph()).has_value());
    CHECK(write(dir.file("caf\xFF.gstore"), small_graph()).has_value());
    CHECK(open_store(dir.file("empty.gstore")).has_value());
    write_text_file(dir.file("damaged.gstore"), std::string(300, 'z'));
    CHECK(write(dir.file("locked.gstore"), small_graph()).has_value());
    // Only names ending exactly in ".gstore", with something before it, count. Another letter
    // case, an extra suffix or a bare ".gstore" is skipped.
    for (const char* ignored : {"shop.GSTORE", "shop.gstore.bak", "notes.txt", ".gstore", "gstore"})
        write_text_file(dir.file(ignored), "x");
    ::mkdir(dir.file("folder.gstore").c_str(), 0755);
    // Held open so that listing it fails on the lock.
    auto holder = open_store(dir.file("locked.gstore"));
    CHECK(holder.has_value());

    auto listed = list_projects(dir.path());
    CHECK(listed.has_value());
    if (!listed) return;
    std::map<std::string, ProjectEntry> by_name;
    for (const ProjectEntry& entry : *listed) by_name[entry.name] = entry;
    // Six entries, named by the file name without ".gstore". The damaged file, the locked file and
    // the directory are kept with zero counts instead of failing the listing.
    CHECK_EQ(listed->size(), std::size_t{6});
    CHECK_EQ(by_name.size(), std::size_t{6});
    struct Expected {
        std::string name;
        std::uint64_t nodes, edges;
    };
    const Expected expected[] = {{"shop", 5, 5},    {"caf\xEF\xBF\xBD", 5, 5}, {"empty", 0, 0},
                                 {"damaged", 0, 0}, {"locked", 0, 0},          {"folder", 0, 0}};
    for (const Expected& e : expected) {
        auto it = by_name.find(e.name);
        CHECK(it != by_name.end());
        if (it == by_name.end()) continue;
        CHECK_EQ(it->second.db_path, dir.path() + "/" + e.name + ".gstore");
        CHECK_EQ(it->second.node_count, e.nodes);
        CHECK_EQ(it->second.edge_count, e.edges);
    }
    // The non-UTF-8 name was opened by its real bytes, not by its lossy text.
    CHECK(!exists(dir.file("caf\xEF\xBF\xBD.gstore")));
    CHECK_EQ(read_whole_file(dir.file("damaged.gstore")), std::string(300, 'z'));
    // A trailing slash on the directory does not double the separator.
    auto with_slash = list_projects(dir.path() + "/");
    CHECK(with_slash && with_slash->size() == 6 && (*with_slash)[0].db_path.find("//") == std::string::npos);
}

TEST(list_projects_reports_file_system_failures_with_the_bare_os_text) {
    TempDir dir;
    write_text_file(dir.file("plain"), "x");
    // A plain file given as the directory fails with kind Other and only the OS message with its
    // error number, without the "Store error:" prefix.
    auto not_dir = list_projects(dir.file("plain"));
    CHECK(!not_dir.has_value());
    if (!not_dir) {
        CHECK(not_dir.error().kind == ErrorKind::Other);
        CHECK_EQ(not_dir.error().message(), std::string("Not a directory (os error 20)"));
    }
    ::chmod(dir.path().c_str(), 0755);
    const std::string closed = dir.file("closed");
    ::mkdir(closed.c_str(), 0700);
    // The directory was made by this process with mode 0700, and the child runs as nobody, so
    // reading it is refused. The temp directory was opened to 0755 above so nobody can reach it.
    // Exit code 2 means the child could not switch user.
    const int code = run_in_child([&] {
        if (!become_nobody()) return 2;
        auto listed = list_projects(closed);
        return !listed && listed.error().message() == "Permission denied (os error 13)" ? 0 : 1;
    });
    CHECK_EQ(code, 0);
}

TEST(delete_project_removes_the_file_and_its_side_files) {
    TempDir dir;
    const std::string path = dir.file("shop.gstore");
    // With nothing to delete, the result is a successful false.
    CHECK(got(delete_project(path)) == false);
    CHECK(write(path, small_graph()).has_value());
    write_text_file(path + "-journal", "j");
    write_text_file(path + "-wal", "w");
    // The database and its -journal and -wal side files are all removed.
    CHECK(got(delete_project(path)) == true);
    CHECK(!exists(path) && !exists(path + "-journal") && !exists(path + "-wal"));
    CHECK(got(delete_project(path)) == false);

    // A file held open can be deleted; its holder keeps working.
    auto holder = open_store(path);
    CHECK(holder.has_value());
    // Unlinking only removes the name, so the holder's open file keeps working.
    CHECK(got(delete_project(path)) == true);
    if (holder) CHECK(holder->count_nodes().has_value());
}

TEST(delete_project_reports_file_system_failures_with_the_bare_os_text) {
    TempDir dir;
    const std::string directory = dir.file("dir.gstore");
    ::mkdir(directory.c_str(), 0755);
    // A directory with the store's name fails with the OS text and kind Other.
    auto is_dir = delete_project(directory);
    CHECK(!is_dir.has_value());
    if (!is_dir) {
        CHECK(is_dir.error().kind == ErrorKind::Other);
        CHECK_EQ(is_dir.error().message(), std::string("Is a directory (os error 21)"));
    }

    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("shop.gstore");
    CHECK(open_store(path).has_value());
    // nobody cannot remove entries from a 0755 directory it does not own, so the deletion fails
    // and the file stays.
    const int code = run_in_child([&] {
        if (!become_nobody()) return 2;
        auto deleted = delete_project(path);
        return !deleted && deleted.error().message() == "Permission denied (os error 13)" ? 0 : 1;
    });
    CHECK_EQ(code, 0);
    CHECK(exists(path));
}

CHECK_MAIN
