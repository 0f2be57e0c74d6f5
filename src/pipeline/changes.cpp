// Change detection: the files on disk against the stored file stamps.
#include "pipeline/changes.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "pipeline/index_pipeline.h"
#include "store/graph_store.h"
#include "walk/repository_walk.h"

namespace mivora {
namespace {

struct StoredStamp {
    FileStamp stamp;
    bool walked = false;
};

// Stats walked files relative to the root's directory, opened once: the
// kernel then looks up only the components below the root for each file.
class RootRelativeStat {
public:
    explicit RootRelativeStat(const std::string& root)
        : root_(root), dir_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    std::optional<FileMeta> operator()(const std::string& fs_path) const {
        if (const std::string_view below = below_root(fs_path); dir_ && !below.empty() && below.front() != '/')
            return stat_path_at(dir_.get(), std::string(below));
        return stat_path(fs_path);
    }

private:
    // The part of fs_path after the root and its separator; empty when
    // fs_path does not lie below the root.
    std::string_view below_root(std::string_view fs_path) const {
        if (root_.empty() || !fs_path.starts_with(root_)) return {};
        fs_path.remove_prefix(root_.size());
        if (root_.back() == '/') return fs_path;
        return fs_path.starts_with('/') ? fs_path.substr(1) : std::string_view{};
    }

    std::string root_;
    UniqueFd dir_;
};

}  // namespace

Result<std::vector<FileChange>> detect_changes(const std::string& db_path, const std::string& repo_path,
                                               const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    const std::string project = project_name_for_path(repo_path);
    auto walked = walk_repository(repo_path, false, interrupt);
    if (!walked) return std::unexpected(std::move(walked.error()));
    // One range scan instead of a lookup per walked file.
    auto stamps = store->project_file_stamps(project);
    if (!stamps) return std::unexpected(std::move(stamps.error()));

    std::unordered_map<std::string_view, StoredStamp> stored;
    stored.reserve(stamps->size());
    for (const StampRecord& record : *stamps) stored.emplace(record.rel_path, StoredStamp{record.stamp, false});

    const RootRelativeStat stat_file(repo_path);
    std::vector<FileChange> changes;
    for (const WalkedFile& file : *walked) {
        const auto entry = stored.find(file.rel_path);
        if (entry != stored.end()) entry->second.walked = true;
        // The real path bytes: a name that is not UTF-8 is examined like any other.
        const std::optional<FileMeta> meta = stat_file(file.fs_path);
        if (!meta) {
            changes.push_back({file.rel_path, "deleted"});
        } else if (entry == stored.end()) {
            changes.push_back({file.rel_path, "added"});
        } else if (entry->second.stamp != FileStamp{meta->mtime_seconds, meta->size}) {
            changes.push_back({file.rel_path, "modified"});
        }
    }

    // Files indexed earlier that the walk no longer lists (removed, moved or
    // now skipped) are gone from the index's point of view too.
    std::vector<std::string_view> vanished;
    for (const StampRecord& record : *stamps)
        if (!stored.find(record.rel_path)->second.walked) vanished.push_back(record.rel_path);
    std::sort(vanished.begin(), vanished.end());
    vanished.erase(std::unique(vanished.begin(), vanished.end()), vanished.end());
    for (std::string_view path : vanished) changes.push_back({std::string(path), "deleted"});
    return changes;
}

}  // namespace mivora
