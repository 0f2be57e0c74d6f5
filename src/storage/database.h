// Database: one SQLite file used as an ordered key-value store with named
// tables, held under an exclusive lock from open to close. Knows nothing of
// what the keys and values mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mivora {

// Text of the Store error for a file that another connection holds.
inline constexpr std::string_view kDatabaseLockedText = "Database already open. Cannot acquire lock.";

// Applied before the first transaction, the only time a page size can
// still take effect (on a new, empty file). Large pages make full scans and
// bulk writes cheaper: fewer pages to read, fewer interior cells to search.
inline constexpr const char* kNewFileSettings = "PRAGMA page_size=16384;";

// Applied once the lock is held:
// - a file left in WAL mode by another program goes back to a single file;
// - reads through a memory map of up to 1 GiB, which saves copying every
//   page read (only this connection writes the file: it holds the lock);
// - deleted content is not zeroed (some builds default to that, which makes
//   emptying the tables write every page).
// The page cache keeps SQLite's default size: reads from the map bypass it,
// and where reads do use it (past the map) every fresh page of a large
// cache is a page fault, which made a new connection's full scan far slower.
inline constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA mmap_size=1073741824;"
    "PRAGMA secure_delete=OFF;";

// Writing does need pages held between inserts: the first write of a
// connection raises its cache to 16 MiB (negative cache_size counts KiB).
inline constexpr const char* kWriteSettings = "PRAGMA cache_size=-16384;";

// A built file instead goes without a rollback journal and syncs (a failed
// build deletes the file), and its first write raises the cache to 64 MiB.
inline constexpr const char* kBuiltFileSettings = "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;";
inline constexpr const char* kBuiltFileWriteSettings = "PRAGMA cache_size=-65536;";

// How a file is opened. Built files are files under construction that are
// thrown away on any failure (and made durable by their builder before they
// are used): they are written without a rollback journal or syncs, and with
// a larger page cache.
enum class FileUse : std::uint8_t { Kept, Built };

// How a table keeps its values: encoded records as BLOB, or plain TEXT.
enum class ValueShape : std::uint8_t { Bytes, Text };

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Handle of a table opened on one Database; ids count up from 0 in the order
// the tables were first opened.
struct TableId {
    std::uint32_t index = 0;
};

// Owns one prepared statement.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

class Database;

// A transaction that rolls back unless committed.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    friend class Database;
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

// Iterates over rows of one table in ascending key order. The key and value
// views stay valid until the next call to next() or the cursor's end.
class Cursor {
public:
    Cursor(Cursor&& other) noexcept
        : db_(other.db_), stmt_(other.stmt_), value_column_(other.value_column_) {
        other.stmt_ = nullptr;
    }
    Cursor& operator=(Cursor&&) = delete;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    // True when a row is available, false at the end.
    Result<bool> next();
    // Empty on a cursor from Database::scan_values.
    std::string_view key() const;
    std::string_view value() const;

private:
    friend class Database;
    Cursor(Database* db, sqlite3_stmt* stmt, int value_column)
        : db_(db), stmt_(stmt), value_column_(value_column) {}
    Database* db_;
    sqlite3_stmt* stmt_;
    int value_column_;  // 0 when the cursor reads values only
};

class Database {
public:
    // Opens the file (creating it with mode 0666 before the umask) and takes
    // its exclusive lock. A file held by any other connection, in this
    // process or another, fails at once with kDatabaseLockedText.
    static Result<std::unique_ptr<Database>> open(const std::string& path, FileUse use = FileUse::Kept);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Result<Transaction> begin_write();
    // Several reads that must see one state of the file.
    Result<Transaction> begin_read();

    // Creates the table when missing. Within a write transaction.
    Result<TableId> open_table(std::string_view name, ValueShape shape);

    // Inserts or replaces.
    Result<void> put(TableId table, std::string_view key, std::string_view value);
    // Inserts or replaces rows in their order, as put would one by one, but
    // several rows per statement: far less work per row in bulk.
    Result<void> put_rows(TableId table, std::span<const KeyValue> rows);
    // Copies the value of key into value_out; false when the key is absent.
    Result<bool> get(TableId table, std::string_view key, std::string& value_out);
    Result<Cursor> scan(TableId table);
    // Values only, in key order: SQLite copies every column it returns, so
    // leaving the key out saves a copy per row.
    Result<Cursor> scan_values(TableId table);
    // The rows whose key begins with prefix, compared as bytes. One cursor
    // per table at a time: cursors reuse the table's cached statements.
    Result<Cursor> scan_prefix(TableId table, std::string_view prefix);
    Result<std::uint64_t> count(TableId table);
    Result<void> clear(TableId table);

private:
    enum Op : std::uint8_t { Put, PutMany, Get, ScanAll, ScanValues, ScanFrom, ScanRange, Count, Clear, kOpCount };
    struct Table {
        std::string name;
        ValueShape shape;
        std::array<Statement, kOpCount> statements;
    };

    Database(sqlite3* db, FileUse use) : db_(db), use_(use) {}
    friend class Transaction;
    friend class Cursor;

    Result<void> execute(const char* sql);
    Result<sqlite3_stmt*> statement(TableId table, Op op);
    Result<sqlite3_stmt*> control_statement(std::size_t slot, const char* sql);
    CoreError error_from(int code) const;

    // Applies kWriteSettings before this connection's first write.
    Result<void> prepare_to_write();

    sqlite3* db_;
    FileUse use_;
    bool write_settings_applied_ = false;
    std::vector<Table> tables_;
    // BEGIN, COMMIT, ROLLBACK
    std::array<Statement, 3> control_;
};

// The smallest string greater than every string that begins with prefix, or
// nothing when no such string exists (prefix empty or all 0xFF bytes).
std::optional<std::string> prefix_successor(std::string_view prefix);

}  // namespace mivora
