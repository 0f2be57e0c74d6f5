// Small POSIX file helpers shared by the pipeline and the queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace mivora {

// Reads a whole regular file, as many bytes as it held when opened: a FIFO,
// device or directory is refused (so a read never blocks nor runs forever)
// and a file that grows meanwhile is not followed. Failures are Io errors
// with the system's text; anything but a regular file gives EISDIR for a
// directory and EINVAL otherwise.
Result<std::string> read_file_bytes(const std::string& path);

struct FileMeta;

// Reads a whole file that must be UTF-8; otherwise an Io error
// "stream did not contain valid UTF-8". meta, when given, receives the
// metadata of the descriptor the bytes were read through, taken before the
// read: a file edited meanwhile then shows a newer stamp than the one kept.
Result<std::string> read_file_utf8(const std::string& path, FileMeta* meta = nullptr);

// As read_file_utf8 for rel_path under root, resolved so that it never
// leaves root: nothing when a component (a "..", an absolute path, a
// symbolic link) would lead outside it.
Result<std::optional<std::string>> read_file_utf8_beneath(const std::string& root, const std::string& rel_path);

// The check behind read_file_utf8_beneath on kernels without openat2:
// true when the real path of root/rel_path lies inside the real path of
// root. Nothing when either real path cannot be formed (errno is set).
std::optional<bool> real_path_is_beneath(const std::string& root, const std::string& rel_path);

struct FileMeta {
    std::uint64_t mtime_seconds = 0;  // 0 when before the epoch
    std::uint64_t size = 0;
    bool is_dir = false;
    // Which file, and when its content or inode last changed, to the
    // nanosecond: a file whose four are unchanged has not been written to.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;  // since the epoch
    std::int64_t ctime_ns = 0;
};

// stat(2), following links. Nothing when the call fails.
std::optional<FileMeta> stat_path(const std::string& path);
// The same for a path relative to an open directory (AT_FDCWD: the current one).
std::optional<FileMeta> stat_path_at(int dir_fd, const std::string& path);

// Deletes a project database and its SQLite side files (-journal, -wal, -shm).
// Returns 0, or the errno of the failed unlink of the main file.
int remove_database_file(const std::string& path);
// Deletes only the engine's side files of a database (-journal, -wal, -shm),
// ignoring failures.
void remove_database_side_files(const std::string& path);

}  // namespace mivora
