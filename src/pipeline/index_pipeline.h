// The driver of one indexing run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "pipeline/extraction_cache.h"

namespace mivora {

inline constexpr const char* kCacheDir = "/tmp/mivora";

// How one run indexes.
struct IndexOptions {
    bool fast = false;  // leaves out the directories and files that fast mode skips
    std::size_t workers = default_worker_count();  // parsing threads
    // The package's runs: the definitions, calls and routes of a file that
    // cannot be read or decoded are left out (its File node stays) and it is
    // listed in IndexStats::skipped, where the module's runs fail on it.
    bool skip_unreadable = false;
};

// A file a run left out, and why (the error that reading it gave).
struct SkippedFile {
    std::string rel_path;
    std::string reason;
};

// The mode "fast" is a fast run; any other text is a full one.
IndexOptions index_options_for_mode(std::string_view mode);

struct IndexStats {
    std::string project_name;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint64_t elapsed_ms = 0;
    // Of the files extracted: parsed, and taken from an ExtractionCache.
    std::uint64_t files_parsed = 0;
    std::uint64_t files_reused = 0;
    // Milliseconds since the start at the end of each stage, for measurements.
    struct StageEnds {
        std::uint64_t walk = 0, extract = 0, calls = 0, enrich = 0, write = 0;
    } stage_ends;
    // With IndexOptions::skip_unreadable: the files left out, by path.
    std::vector<SkippedFile> skipped;
};

// The final normal component of path (lossy), or the whole path without one.
std::string project_name_for_path(std::string_view path);
// CACHE_DIR/<project name with "/" as "_">.gstore
std::string database_path_for_project(std::string_view project_name);

class IndexPipeline {
public:
    // Off only in measurements of the run without its enrichment passes.
    bool enrich = true;
    // When given, files it vouches for are not parsed again, and it is left
    // holding this run's extractions (see ExtractionCache).
    ExtractionCache* cache = nullptr;

    // interrupt is asked between the stages and while the workers parse; once
    // it says stop, the run ends with an Interrupted error and writes nothing.
    Result<IndexStats> run(const std::string& path, const std::string& db_path, const IndexOptions& options,
                           const Interrupt& interrupt = {});
};

// index_repository: cache dir, busy flag, run. One run is admitted per
// process; a second one while it lasts is ErrorKind::PipelineBusy. A cache
// directory that cannot be created is ErrorKind::Other with the bare OS text.
// cache, when given, is the run's ExtractionCache.
Result<IndexStats> index_repository(const std::string& path, const IndexOptions& options,
                                    const Interrupt& interrupt = {}, ExtractionCache* cache = nullptr);

// Fills cache with the extractions of the repository at path (walked with
// options.fast, parsed on options.workers threads), as an index run through
// it would, without building or writing a graph: the next run through the
// cache parses only what changed since. Files that cannot be read are left
// out of the cache. Answers how many files were parsed and reused.
Result<CacheCounts> warm_extraction_cache(const std::string& path, const IndexOptions& options,
                                          ExtractionCache& cache, const Interrupt& interrupt = {});

// The same run into the database at db_path, wherever it lies: its
// directory is created (private) if missing, and refused as the cache
// directory is when it is unsafe.
Result<IndexStats> index_repository_into(const std::string& path, const std::string& db_path,
                                         const IndexOptions& options, const Interrupt& interrupt = {},
                                         ExtractionCache* cache = nullptr);

}  // namespace mivora
