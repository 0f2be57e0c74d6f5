// The build file of an indexing run: its claim, its lock, its publication by
// a rename, and the check of the directory it lies in.
#include "pipeline/build_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "core/background.h"
#include "core/fs.h"

namespace mivora {
namespace {

// Claims retried when the file changed hands between two steps (a leftover
// removed, a finished run's rename); more means runs keep racing for it.
constexpr int kClaimAttempts = 8;

CoreError busy_with(std::string_view project) { return CoreError{ErrorKind::PipelineBusy, std::string(project)}; }

// Whether path (not followed) still names the open file fd.
bool names_file(const std::string& path, int fd) {
    struct stat by_path {};
    struct stat by_fd {};
    if (::lstat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return false;
    return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Locks fd without waiting: true when held, false when another open file
// holds it; an error otherwise.
Result<bool> try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(errno));
    }
    return true;
}

CoreError unsafe_directory(const std::string& dir, std::string_view reason) {
    return CoreError::other("refusing to write into " + dir + ": " + std::string(reason));
}

// fsync on a thread of its own, so that the calling thread can keep asking
// the interrupt while a large file reaches the disk (seconds for hundreds of
// megabytes). Abandoned on an interrupt: the thread then finishes with its
// own duplicate of the descriptor and closes it.
struct SyncState {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    int error = 0;
};

Result<void> sync_watching(int fd, const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::unexpected(CoreError::io_errno(errno));
    auto state = std::make_shared<SyncState>();
    try {
        std::thread([state, own] {
            const int result = ::fsync(own) == 0 ? 0 : errno;
            ::close(own);
            const std::lock_guard lock(state->mutex);
            state->done = true;
            state->error = result;
            state->done_changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: sync here, unwatched.
        const int result = ::fsync(own) == 0 ? 0 : errno;
        ::close(own);
        if (result != 0) return std::unexpected(CoreError::io_errno(result));
        return {};
    }
    std::unique_lock lock(state->mutex);
    while (!state->done) {
        state->done_changed.wait_for(lock, kInterruptCheckInterval);
        if (state->done) break;
        lock.unlock();
        const bool stop = poll.stop_now();
        lock.lock();
        if (stop) return std::unexpected(CoreError::interrupted());
    }
    if (state->error != 0) return std::unexpected(CoreError::io_errno(state->error));
    return {};
}

enum class Found : std::uint8_t { Gone, Held, Removed };

// What lies at path, a build file that exists: a killed run's leftover is
// removed while this holds its lock, which no live run then has (Removed); a
// file a live run locks is Held; one that went or changed hands meanwhile is
// Gone. O_NOFOLLOW: a symbolic link is refused, never followed; O_NONBLOCK:
// a FIFO does not wait for a writer.
Result<Found> remove_if_abandoned(const std::string& path) {
    UniqueFd found(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!found) {
        if (errno == ENOENT) return Found::Gone;
        if (errno == ELOOP)
            return std::unexpected(CoreError::other("refusing to build in " + path + ": it is a symbolic link"));
        return std::unexpected(CoreError::io_errno(errno));
    }
    struct stat st {};
    if (::fstat(found.get(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(CoreError::other("refusing to build in " + path + ": it is not a regular file"));
    auto locked = try_lock(found.get());
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return Found::Held;
    if (!names_file(path, found.get())) return Found::Gone;  // published or removed meanwhile
    remove_database_file(path);
    return Found::Removed;
}

}  // namespace

std::string unfinished_database_path(std::string_view db_path) {
    std::string path(db_path);
    path += ".tmp";
    return path;
}

Result<void> check_private_directory(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(CoreError::other(os_error_text(errno)));
    if (S_ISLNK(st.st_mode)) return std::unexpected(unsafe_directory(dir, "it is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(unsafe_directory(dir, "it is not a directory"));
    if (st.st_uid != ::geteuid())
        return std::unexpected(unsafe_directory(dir, "it is owned by another user (uid " + std::to_string(st.st_uid) +
                                                         ")"));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(unsafe_directory(dir, "other users may write to it (chmod 700 makes it private)"));
    return {};
}

Result<bool> remove_abandoned_build_file(const std::string& db_path) {
    auto found = remove_if_abandoned(unfinished_database_path(db_path));
    if (!found) return std::unexpected(std::move(found.error()));
    return *found == Found::Removed;
}

Result<BuildFile> BuildFile::claim(const std::string& db_path, std::string_view project) {
    const std::string path = unfinished_database_path(db_path);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (created) {
            auto locked = try_lock(created.get());
            if (!locked) return std::unexpected(std::move(locked.error()));
            // Locked first by a run that took it for a leftover: that run
            // removes it and builds in its place.
            if (!*locked) return std::unexpected(busy_with(project));
            if (names_file(path, created.get())) return BuildFile(path, std::move(created));
            continue;
        }
        if (errno != EEXIST) return std::unexpected(CoreError::io_errno(errno));
        // Something is there: a live run's file, or a killed run's leftover,
        // removed so that a new file is then created exclusively.
        auto found = remove_if_abandoned(path);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found == Found::Held) return std::unexpected(busy_with(project));
    }
    return std::unexpected(busy_with(project));
}

BuildFile::~BuildFile() {
    if (fd_ && !published_) remove_database_file(path_);
}

Result<void> BuildFile::publish(const std::string& db_path, const Interrupt& interrupt) {
    // The file was built without syncs: it reaches the disk here, once, whole.
    if (auto synced = sync_watching(fd_.get(), interrupt); !synced) return synced;
    if (InterruptPoll(interrupt).stop_now()) return std::unexpected(CoreError::interrupted());
    // Side files of the old database belong to no open connection any more
    // (the run opened it and closed it again); left in place, a stale
    // journal would be played back into the new file.
    remove_database_side_files(db_path);
    // Freeing a large old database's blocks takes a while (0.3 s for 570 MB
    // here), and the rename would do it before returning: held open, the old
    // file is freed when it is closed, on another thread, while the caller
    // goes on. No connection of the run has it open any more.
    UniqueFd old_database(::open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (std::rename(path_.c_str(), db_path.c_str()) != 0) return std::unexpected(CoreError::io_errno(errno));
    published_ = true;
    release_in_background(std::move(old_database));
    return {};
}

}  // namespace mivora
