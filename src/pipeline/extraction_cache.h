// ExtractionCache: what extraction gave for each file of one project in an
// earlier run, so that a later run of a long-lived process parses only the
// files that changed. Held in memory by whoever runs the refreshes; a run
// with one gives the same graph, byte for byte, as a run without.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/content_hash.h"
#include "core/fs.h"
#include "extract/language.h"
#include "extract/records.h"
#include "walk/repository_walk.h"

namespace mivora {

struct CachedExtraction {
    Language language = Language::Python;
    FileMeta identity;  // of the descriptor the file was last read through
    std::int64_t checked_at_ns = 0;  // wall clock before that read
    ContentHash hash;
    FileExtraction extraction;
};

// How one file of a run was extracted.
enum class CacheUse : std::uint8_t {
    Parsed,     // read and parsed: new, or its bytes changed
    SameBytes,  // read again, bytes as before: the kept extraction with a new identity
    Unchanged,  // not read: its identity says it was not written to
};

// What one run learnt of one file, for the cache to keep.
struct FileUpdate {
    CacheUse use = CacheUse::Parsed;
    FileMeta identity;
    ContentHash hash;                // read files only
    FileExtraction parsed;           // Parsed only: a copy of what the run used
};

struct CacheCounts {
    std::size_t parsed = 0;
    std::size_t reused = 0;  // SameBytes and Unchanged
};

class ExtractionCache {
public:
    // Extractions name their project in every qualified name: a run of
    // another project starts from nothing.
    void begin_run(std::string_view project);
    const std::string& project() const { return project_; }

    // The kept extraction of rel_path in language, if any.
    const CachedExtraction* find(std::string_view rel_path, Language language) const;

    // True when a file with identity now may be taken for the one read at
    // kept without reading it again: the same file, its content and inode
    // unchanged to the nanosecond, and last changed at least a second before
    // that read, so that no write within the file system's clock tick after
    // the read can hide behind an equal time.
    static bool unchanged(const CachedExtraction& kept, const FileMeta& now);

    // Replaces the whole cache with one run's files and what it learnt of
    // each (updates[i] for files[i]); files not listed are gone from the
    // tree. checked_at_ns: the wall clock before the run read anything.
    void commit(std::span<const WalkedFile> files, std::vector<FileUpdate> updates, std::int64_t checked_at_ns);

    std::size_t size() const { return by_path_.size(); }
    CacheCounts last_counts() const { return last_counts_; }

private:
    // Looked up by string_view without a copy of the key.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::string project_;
    std::unordered_map<std::string, CachedExtraction, PathHash, std::equal_to<>> by_path_;
    CacheCounts last_counts_;
};

// The wall clock in nanoseconds since the epoch, as file times count.
std::int64_t wall_clock_ns();

}  // namespace mivora
