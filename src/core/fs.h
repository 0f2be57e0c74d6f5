// Small POSIX file helpers shared by the pipeline and the queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace mivora {

// Reads a whole file. Failures are Io errors with the system's text.
Result<std::string> read_file_bytes(const std::string& path);

// Reads a whole file that must be UTF-8; otherwise an Io error
// "stream did not contain valid UTF-8".
Result<std::string> read_file_utf8(const std::string& path);

struct FileMeta {
    std::uint64_t mtime_seconds = 0;  // 0 when before the epoch
    std::uint64_t size = 0;
    bool is_dir = false;
};

// stat(2), following links. Nothing when the call fails.
std::optional<FileMeta> stat_path(const std::string& path);

// Deletes a project database and its SQLite side files (-journal, -wal, -shm).
// Returns 0, or the errno of the failed unlink of the main file.
int remove_database_file(const std::string& path);

}  // namespace mivora
