// The write stage: a new database file that replaces the old one by a rename.
#include "pipeline/write_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "storage/database.h"

namespace mivora {
namespace {

// Removes the unfinished file (and its side files) unless it was renamed
// into place.
class UnfinishedDatabase {
public:
    explicit UnfinishedDatabase(std::string path) : path_(std::move(path)) {}
    ~UnfinishedDatabase() {
        if (!kept_) remove_database_file(path_);
    }
    UnfinishedDatabase(const UnfinishedDatabase&) = delete;
    UnfinishedDatabase& operator=(const UnfinishedDatabase&) = delete;
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Built without syncs: the file reaches the disk here, once, whole.
Result<void> sync_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

Result<void> write_store(const std::string& path, const CodeGraph& graph, std::span<const WalkedFile> files) {
    auto store = open_store_to_build(path);
    if (!store) return std::unexpected(std::move(store.error()));
    if (auto written = store->write_graph(graph, /*replace_existing=*/true); !written) return written;
    return store->write_file_stamps(graph.project_name(), file_stamps(files));
}  // the store closes here: its journal is gone before the file moves

}  // namespace

std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files) {
    std::vector<StampRecord> stamps;
    stamps.reserve(files.size());
    for (const WalkedFile& file : files)
        if (const auto meta = stat_path(file.fs_path))
            stamps.push_back(StampRecord{file.rel_path, FileStamp{meta->mtime_seconds, meta->size}});
    return stamps;
}

std::string unfinished_database_path(std::string_view db_path) {
    std::string path(db_path);
    path += ".tmp";
    return path;
}

Result<void> discard_unfinished_database(const std::string& db_path) {
    const std::string path = unfinished_database_path(db_path);
    if (!stat_path(path)) return {};
    {
        // Only a run of another process that still holds it keeps it.
        auto store = open_store(path);
        if (!store && store.error().kind == ErrorKind::Store && store.error().payload == kDatabaseLockedText)
            return std::unexpected(std::move(store.error()));
    }
    remove_database_file(path);
    return {};
}

Result<void> write_index(const std::string& db_path, const CodeGraph& graph, std::span<const WalkedFile> files,
                         const Interrupt& interrupt) {
    UnfinishedDatabase unfinished(unfinished_database_path(db_path));
    // A file that appeared there since the run began (a run of another
    // process) is emptied by the write.
    if (auto written = write_store(unfinished.path(), graph, files); !written) return written;
    if (InterruptPoll(interrupt).stop_now()) return std::unexpected(CoreError::interrupted());
    if (auto synced = sync_file(unfinished.path()); !synced) return synced;
    // Side files of the old database belong to no open connection any more
    // (the run opened it and closed it again); left in place, a stale
    // journal would be played back into the new file.
    remove_database_side_files(db_path);
    if (std::rename(unfinished.path().c_str(), db_path.c_str()) != 0)
        return std::unexpected(CoreError::io_errno(errno));
    unfinished.keep();
    return {};
}

}  // namespace mivora
