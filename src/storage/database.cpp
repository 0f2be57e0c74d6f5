// Database: the SQLite file, its exclusive lock, tables and statements.
#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <utility>

namespace mivora {
namespace {

// Taken right after opening: one exclusive lock held until close. In
// exclusive locking mode a write transaction keeps its lock after commit.
constexpr const char* kTakeLock = "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;";

enum ControlSlot : std::size_t { Begin, Commit, Rollback };

// Rows per statement of Database::put_rows: enough to spread the cost of a
// statement's start and end, few enough for a short statement text.
constexpr std::size_t kRowsPerInsert = 32;

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// SQLite binds a null pointer as SQL NULL; an empty key or value must stay
// an empty text or blob.
const char* non_null(std::string_view bytes) { return bytes.data() ? bytes.data() : ""; }

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text(stmt, index, non_null(text), static_cast<int>(text.size()), SQLITE_STATIC);
}

int bind_value(sqlite3_stmt* stmt, int index, std::string_view value, ValueShape shape) {
    if (shape == ValueShape::Text) return bind_text(stmt, index, value);
    return sqlite3_bind_blob(stmt, index, non_null(value), static_cast<int>(value.size()), SQLITE_STATIC);
}

std::string_view column_bytes(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Resets a borrowed statement when the operation using it ends.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~ResetOnExit() { sqlite3_reset(stmt_); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
private:
    sqlite3_stmt* stmt_;
};

// Some names mean something else to SQLite: "file:..." is read as a URI,
// ":memory:" as an in-memory database. Such a relative path is still a file.
std::string sqlite_file_name(const std::string& path) {
    if (path.starts_with("file:") || path == ":memory:") return "./" + path;
    return path;
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Transaction::~Transaction() {
    if (db_ && !sqlite3_get_autocommit(db_->db_)) {
        if (auto stmt = db_->control_statement(Rollback, "ROLLBACK")) {
            sqlite3_step(*stmt);
            sqlite3_reset(*stmt);
        }
    }
}

Result<void> Transaction::commit() {
    auto stmt = db_->control_statement(Commit, "COMMIT");
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE) return std::unexpected(db_->error_from(rc));
    db_ = nullptr;
    return {};
}

Cursor::~Cursor() {
    if (stmt_) sqlite3_reset(stmt_);
}

Result<bool> Cursor::next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_->error_from(rc));
}

std::string_view Cursor::key() const { return value_column_ == 0 ? std::string_view() : column_bytes(stmt_, 0); }
std::string_view Cursor::value() const { return column_bytes(stmt_, value_column_); }

Result<std::unique_ptr<Database>> Database::open(const std::string& path, FileUse use) {
    // SQLite would open an empty name as a private temporary database.
    if (path.empty()) return std::unexpected(CoreError::store(sqlite3_errstr(SQLITE_CANTOPEN)));
    // SQLite would create a missing file with mode 0644; creating it here
    // leaves the permissions to the umask. O_EXCL matters: this process must
    // never close a descriptor of a file that one of its connections has
    // locked, since that would drop the process's POSIX locks on it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);

    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    std::unique_ptr<Database> db(new Database(handle, use));
    if (rc != SQLITE_OK) return std::unexpected(db->error_from(rc));
    sqlite3_busy_timeout(handle, 0);
    // A built file's settings also go before the lock: taken in journal mode
    // DELETE, the exclusive lock creates a journal file that outlives the
    // connection in journal mode OFF.
    const char* built = use == FileUse::Built ? kBuiltFileSettings : "";
    for (const char* sql : {kNewFileSettings, built, kTakeLock, kConnectionSettings, built}) {
        const int step_rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
        const int primary = step_rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            return std::unexpected(CoreError::store(std::string(kDatabaseLockedText)));
        if (step_rc != SQLITE_OK) return std::unexpected(db->error_from(step_rc));
    }
    return db;
}

Database::~Database() {
    // Statements must be finalized before the connection closes.
    tables_.clear();
    control_ = {};
    sqlite3_close(db_);
}

Result<Transaction> Database::begin_write() {
    auto stmt = control_statement(Begin, "BEGIN");
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE) return std::unexpected(error_from(rc));
    return Transaction(this);
}

Result<Transaction> Database::begin_read() { return begin_write(); }

Result<TableId> Database::open_table(std::string_view name, ValueShape shape) {
    for (std::uint32_t i = 0; i < tables_.size(); ++i)
        if (tables_[i].name == name) return TableId{i};
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted_name(name) +
                            "(key TEXT PRIMARY KEY NOT NULL, value " +
                            (shape == ValueShape::Text ? "TEXT" : "BLOB") +
                            " NOT NULL) WITHOUT ROWID";
    if (auto created = execute(sql.c_str()); !created) return std::unexpected(created.error());
    tables_.push_back(Table{std::string(name), shape, {}});
    return TableId{static_cast<std::uint32_t>(tables_.size() - 1)};
}

Result<void> Database::put(TableId table, std::string_view key, std::string_view value) {
    if (auto ready = prepare_to_write(); !ready) return ready;
    auto stmt = statement(table, Put);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    bind_text(*stmt, 1, key);
    bind_value(*stmt, 2, value, tables_[table.index].shape);
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Database::put_rows(TableId table, std::span<const KeyValue> rows) {
    if (auto ready = prepare_to_write(); !ready) return ready;
    const ValueShape shape = tables_[table.index].shape;
    while (rows.size() >= kRowsPerInsert) {
        auto stmt = statement(table, PutMany);
        if (!stmt) return std::unexpected(stmt.error());
        ResetOnExit reset(*stmt);
        for (int row = 0; row < static_cast<int>(kRowsPerInsert); ++row) {
            bind_text(*stmt, 2 * row + 1, rows[row].key);
            bind_value(*stmt, 2 * row + 2, rows[row].value, shape);
        }
        const int rc = sqlite3_step(*stmt);
        if (rc != SQLITE_DONE) return std::unexpected(error_from(rc));
        rows = rows.subspan(kRowsPerInsert);
    }
    for (const KeyValue& row : rows)
        if (auto put_one = put(table, row.key, row.value); !put_one) return put_one;
    return {};
}

Result<bool> Database::get(TableId table, std::string_view key, std::string& value_out) {
    auto stmt = statement(table, Get);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    bind_text(*stmt, 1, key);
    const int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::unexpected(error_from(rc));
    value_out.assign(column_bytes(*stmt, 0));
    return true;
}

Result<Cursor> Database::scan(TableId table) {
    auto stmt = statement(table, ScanAll);
    if (!stmt) return std::unexpected(stmt.error());
    return Cursor(this, *stmt, 1);
}

Result<Cursor> Database::scan_values(TableId table) {
    auto stmt = statement(table, ScanValues);
    if (!stmt) return std::unexpected(stmt.error());
    return Cursor(this, *stmt, 0);
}

Result<Cursor> Database::scan_prefix(TableId table, std::string_view prefix) {
    if (prefix.empty()) return scan(table);
    const auto successor = prefix_successor(prefix);
    auto stmt = statement(table, successor ? ScanRange : ScanFrom);
    if (!stmt) return std::unexpected(stmt.error());
    Cursor cursor(this, *stmt, 1);
    // Bound as copies: the bounds need not outlive this call.
    sqlite3_bind_text(*stmt, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    if (successor)
        sqlite3_bind_text(*stmt, 2, successor->data(), static_cast<int>(successor->size()), SQLITE_TRANSIENT);
    return cursor;
}

Result<std::uint64_t> Database::count(TableId table) {
    auto stmt = statement(table, Count);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_ROW) return std::unexpected(error_from(rc));
    return static_cast<std::uint64_t>(sqlite3_column_int64(*stmt, 0));
}

Result<void> Database::clear(TableId table) {
    if (auto ready = prepare_to_write(); !ready) return ready;
    auto stmt = statement(table, Clear);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset(*stmt);
    const int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Database::prepare_to_write() {
    if (write_settings_applied_) return {};
    if (auto applied = execute(use_ == FileUse::Built ? kBuiltFileWriteSettings : kWriteSettings); !applied)
        return applied;
    write_settings_applied_ = true;
    return {};
}

Result<void> Database::execute(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<sqlite3_stmt*> Database::statement(TableId table, Op op) {
    Table& entry = tables_[table.index];
    Statement& slot = entry.statements[op];
    if (slot) return slot.get();
    const std::string name = quoted_name(entry.name);
    std::string sql;
    switch (op) {
        case Put: sql = "INSERT OR REPLACE INTO " + name + "(key, value) VALUES(?1, ?2)"; break;
        case PutMany:
            // Rows of one VALUES list go in in their order: a later row with
            // the same key replaces an earlier one.
            sql = "INSERT OR REPLACE INTO " + name + "(key, value) VALUES(?, ?)";
            for (std::size_t row = 1; row < kRowsPerInsert; ++row) sql += ", (?, ?)";
            break;
        case Get: sql = "SELECT value FROM " + name + " WHERE key = ?1"; break;
        case ScanAll: sql = "SELECT key, value FROM " + name + " ORDER BY key"; break;
        case ScanValues: sql = "SELECT value FROM " + name + " ORDER BY key"; break;
        case ScanFrom: sql = "SELECT key, value FROM " + name + " WHERE key >= ?1 ORDER BY key"; break;
        case ScanRange:
            sql = "SELECT key, value FROM " + name + " WHERE key >= ?1 AND key < ?2 ORDER BY key";
            break;
        case Count: sql = "SELECT count(*) FROM " + name; break;
        case Clear: sql = "DELETE FROM " + name; break;
        case kOpCount: break;
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    slot = Statement(raw);
    return raw;
}

Result<sqlite3_stmt*> Database::control_statement(std::size_t slot, const char* sql) {
    Statement& entry = control_[slot];
    if (entry) return entry.get();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    entry = Statement(raw);
    return raw;
}

CoreError Database::error_from(int code) const {
    // The connection's message belongs to the last failed call; a connection
    // that could not even be allocated has none.
    if (!db_) return CoreError::store(sqlite3_errstr(code));
    return CoreError::store(sqlite3_errmsg(db_));
}

std::optional<std::string> prefix_successor(std::string_view prefix) {
    std::string successor(prefix);
    while (!successor.empty() && static_cast<unsigned char>(successor.back()) == 0xFF) successor.pop_back();
    if (successor.empty()) return std::nullopt;
    successor.back() = static_cast<char>(static_cast<unsigned char>(successor.back()) + 1);
    return successor;
}

}  // namespace mivora
