// BuildFile: the file an indexing run builds its new database in, beside the
// database, claimed and locked for the run's whole life so that a project has
// one builder at a time; and the check of the directory it is made in.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/interrupt.h"
#include "core/unique_fd.h"

namespace mivora {

// Where a run builds the database that replaces db_path: beside it, under a
// name that ends in ".tmp", so that no project's database path and no
// listing of projects ever names it.
std::string unfinished_database_path(std::string_view db_path);

// Refuses (ErrorKind::Other, naming the directory and the reason) a
// directory that a run must not create files in: a symbolic link, anything
// but a directory, one owned by another user, or one that others (group or
// world) may write to, where they could plant a link or file in advance.
Result<void> check_private_directory(const std::string& dir);

// Removes the build file of db_path when it is a killed run's leftover, by
// the protocol below (under its lock); false when there is none or a live
// run holds it. For tools that clean up after the runs they stopped.
Result<bool> remove_abandoned_build_file(const std::string& db_path);

// The claimed file, locked (flock) from its exclusive creation until this
// handle is dropped. The protocol that makes one builder per project:
// - a run creates the file with O_EXCL (never opening a file or link that is
//   already there) and locks it;
// - a run that finds a file there locks it: if it cannot, a live run holds
//   it and this run is busy; if it can, the file is a killed run's leftover,
//   which the run removes while it holds the lock, and then tries again;
// - after locking, a run checks that the path still names the file it
//   locked, since only the holder of that lock may remove or rename it.
class BuildFile {
public:
    // Claims unfinished_database_path(db_path). A live run of another process
    // holding it is ErrorKind::PipelineBusy naming project.
    static Result<BuildFile> claim(const std::string& db_path, std::string_view project);

    BuildFile(BuildFile&&) noexcept = default;
    BuildFile& operator=(BuildFile&&) = delete;
    BuildFile(const BuildFile&) = delete;
    BuildFile& operator=(const BuildFile&) = delete;
    // Removes the file (and its side files) unless it was published, then
    // lets go of the lock.
    ~BuildFile();

    const std::string& path() const { return path_; }

    // Makes the closed, complete file durable and renames it over db_path.
    // interrupt is watched while the file is synced and asked once more just
    // before the rename, the last point at which the run can still be
    // stopped: once this returns success, db_path holds the new database.
    Result<void> publish(const std::string& db_path, const Interrupt& interrupt);

private:
    BuildFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    UniqueFd fd_;
    bool published_ = false;
};

}  // namespace mivora
