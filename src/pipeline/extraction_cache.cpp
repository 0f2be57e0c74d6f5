// The extraction cache: lookups by relative path, the unchanged-file rule,
// and the replacement after each run.
#include "pipeline/extraction_cache.h"

#include <ctime>

namespace mivora {
namespace {

// Longer than any file system's timestamp tick.
constexpr std::int64_t kRacyWindowNs = 1'000'000'000;

}  // namespace

void ExtractionCache::begin_run(std::string_view project) {
    // For the same project, the kept entries stay; otherwise they are all dropped before project_
    // changes, so every find returns nullptr until the next commit.
    if (project_ == project) return;
    by_path_.clear();
    project_ = project;
}

const CachedExtraction* ExtractionCache::find(std::string_view rel_path, Language language) const {
    const auto found = by_path_.find(rel_path);
    // A path kept under another language counts as absent, so that file is read and parsed again.
    if (found == by_path_.end() || found->second.language != language) return nullptr;
    return &found->second;
}

bool ExtractionCache::unchanged(const CachedExtraction& kept, const FileMeta& now) {
    const FileMeta& then = kept.identity;
    if (now.device != then.device || now.inode != then.inode || now.size != then.size ||
        now.mtime_ns != then.mtime_ns || now.ctime_ns != then.ctime_ns)
        return false;
    // For example, with checked_at_ns at 10 s, a matching mtime of 9.5 s fails the test (9.5 s is
    // not below 9 s) and the file is read again.
    return now.mtime_ns < kept.checked_at_ns - kRacyWindowNs && now.ctime_ns < kept.checked_at_ns - kRacyWindowNs;
}

void ExtractionCache::commit(std::span<const WalkedFile> files, std::vector<FileUpdate> updates,
                             std::int64_t checked_at_ns) {
    // A fresh map holds only this run's files, so replacing by_path_ drops every path the run did
    // not list.
    decltype(by_path_) kept;
    kept.reserve(files.size());
    CacheCounts counts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileUpdate& update = updates[i];
        CachedExtraction entry;
        if (update.use == CacheUse::Parsed) {
            ++counts.parsed;
            entry.extraction = std::move(update.parsed);
        } else {
            ++counts.reused;
            const auto old = by_path_.find(files[i].rel_path);
            if (old == by_path_.end()) continue;  // cannot happen: the run reused it
            entry = std::move(old->second);
        }
        entry.language = files[i].language;
        // An Unchanged file was not read, so its old identity, check time and hash stay; SameBytes
        // keeps the extraction but takes the new read's identity and time.
        if (update.use != CacheUse::Unchanged) {
            entry.identity = update.identity;
            entry.checked_at_ns = checked_at_ns;
            entry.hash = update.hash;
        }
        kept.insert_or_assign(files[i].rel_path, std::move(entry));
    }
    by_path_ = std::move(kept);
    last_counts_ = counts;
}

std::int64_t wall_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds scaled to nanoseconds plus the nanosecond part: tv_sec 2 and tv_nsec 5 give
    // 2000000005.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace mivora
