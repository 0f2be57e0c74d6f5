// The driver of one indexing run: the busy flag, the cache directory and the
// stages from the walk to the write.
#include "pipeline/index_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/stat.h>

#include "core/background.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "core/path.h"
#include "core/utf8.h"
#include "enrich/enrich.h"
#include "graph/graph.h"
#include "pipeline/build_file.h"
#include "pipeline/build_graph.h"
#include "pipeline/extract_all.h"
#include "pipeline/write_index.h"
#include "resolve/registry.h"
#include "store/graph_store.h"
#include "walk/repository_walk.h"

namespace mivora {
namespace {

// Admits one indexing run per process: taken by compare-and-swap from false
// to true, cleared when the run ends, however it ends.
std::atomic<bool> index_in_progress{false};

// Holds index_in_progress for one run when it could be taken.
class IndexFlagGuard {
public:
    IndexFlagGuard() {
        bool expected = false;
        held_ = index_in_progress.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
    }
    ~IndexFlagGuard() {
        if (held_) index_in_progress.store(false, std::memory_order_release);
    }
    IndexFlagGuard(const IndexFlagGuard&) = delete;
    IndexFlagGuard& operator=(const IndexFlagGuard&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// mkdir with all missing parents; an existing directory is fine. Returns 0 or
// the errno of the failure.
int create_dir_all(const std::string& path, mode_t mode) {
    if (path.empty()) return 0;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int err = errno;
    if (err != ENOENT) {
        const auto meta = stat_path(path);
        return meta && meta->is_dir ? 0 : err;
    }
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) return err;
    parent.resize(slash);
    if (const int parent_err = create_dir_all(parent, mode); parent_err != 0) return parent_err;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    err = errno;
    const auto meta = stat_path(path);
    return meta && meta->is_dir ? 0 : err;
}

// An existing database is opened once, so that one another process holds
// (or one that is no database) fails the run and stays as it is. It is
// replaced only at the end, by a rename.
Result<void> check_old_database(const std::string& db_path) {
    if (!stat_path(db_path)) return {};
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    return {};
}

// The directory a database file lies in.
std::string directory_of(const std::string& db_path) {
    if (db_path.find('/') == std::string::npos) return ".";
    const std::string_view dir = parent_dir(db_path);
    return dir.empty() ? "/" : std::string(dir);
}

std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string project_name_for_path(std::string_view path) {
    return lossy_utf8(final_component(path).value_or(path));
}

std::string database_path_for_project(std::string_view project_name) {
    // The file always lies directly in the cache directory, whatever
    // separators the project name holds.
    std::string file(project_name);
    std::ranges::replace(file, '/', '_');
    std::string db_path = kCacheDir;
    db_path += '/';
    db_path += file;
    db_path += ".gstore";
    return db_path;
}

IndexOptions index_options_for_mode(std::string_view mode) {
    IndexOptions options;
    options.fast = mode == "fast";
    return options;
}

Result<IndexStats> IndexPipeline::run(const std::string& path, const std::string& db_path,
                                      const IndexOptions& options, const Interrupt& interrupt) {
    const auto started = std::chrono::steady_clock::now();
    InterruptPoll poll(interrupt);
    const auto interrupted = [] { return std::unexpected(CoreError::interrupted()); };
    IndexStats stats;
    stats.project_name = project_name_for_path(path);
    const std::string& project = stats.project_name;

    auto walked = walk_repository(path, options.fast, interrupt);
    if (!walked) return std::unexpected(std::move(walked.error()));
    const std::vector<WalkedFile>& files = *walked;
    stats.stage_ends.walk = milliseconds_since(started);
    if (files.empty()) {
        stats.elapsed_ms = milliseconds_since(started);
        return stats;
    }

    // Nothing is written beside the database before its directory is known
    // to be this user's alone, and before this run is the project's one
    // builder; the claim lasts until the run ends.
    if (auto safe = check_private_directory(directory_of(db_path)); !safe)
        return std::unexpected(std::move(safe.error()));
    auto build = BuildFile::claim(db_path, project);
    if (!build) return std::unexpected(std::move(build.error()));
    if (auto checked = check_old_database(db_path); !checked) return std::unexpected(std::move(checked.error()));

    // Let go of before the new database is published (below).
    auto owned_graph = std::make_unique<CodeGraph>(project, 1);
    CodeGraph& graph = *owned_graph;
    add_project_files_and_folders(graph, files);

    // Each file's stamp comes from the descriptor it was read through, so an
    // edit made after the read shows as a change.
    std::vector<FileMeta> read_metas;
    {
        // Definitions are added in walk order while later files are still
        // being parsed; on failure the graph is dropped anyway.
        const std::size_t workers = options.workers;
        SymbolRegistry registry;
        if (cache) cache->begin_run(project);
        std::vector<FileFailure> failed;
        auto extractions =
            extract_all(files, project, workers, interrupt, [&](std::size_t i, FileExtraction& extraction) {
                add_file_definitions(graph, registry, files[i], extraction.definitions);
            }, &read_metas, cache, options.skip_unreadable ? &failed : nullptr);
        if (!extractions) return std::unexpected(std::move(extractions.error()));
        for (auto& [index, error] : failed) {
            stats.skipped.push_back(SkippedFile{files[index].rel_path, error.message()});
            // Its stamp as it is now, so that it counts as changed once it changes.
            read_metas[index] = stat_path(files[index].fs_path).value_or(FileMeta{});
        }
        if (cache) {
            stats.files_parsed = cache->last_counts().parsed;
            stats.files_reused = cache->last_counts().reused;
        } else {
            stats.files_parsed = files.size();
        }
        stats.stage_ends.extract = milliseconds_since(started);
        apply_route_candidates(graph, files, *extractions);
        if (auto called = add_calls(graph, registry, files, std::move(*extractions), workers, interrupt); !called)
            return std::unexpected(std::move(called.error()));
    }  // extraction results and the registry are not needed any more
    stats.stage_ends.calls = milliseconds_since(started);
    if (poll.stop_now()) return interrupted();

    if (enrich) {
        if (auto enriched = enrich_graph(graph, path, interrupt); !enriched)
            return std::unexpected(std::move(enriched.error()));
    }
    if (poll.stop_now()) return interrupted();
    stats.stage_ends.enrich = milliseconds_since(started);

    std::vector<StampRecord> stamps;
    stamps.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        stamps.push_back(StampRecord{files[i].rel_path, FileStamp{read_metas[i].mtime_seconds, read_metas[i].size}});
    if (auto written = fill_build_file(*build, graph, stamps, interrupt); !written)
        return std::unexpected(std::move(written.error()));
    stats.node_count = graph.nodes().size();
    stats.edge_count = graph.edges().size();
    // Freeing a large graph takes tens of milliseconds (70 ms for the
    // standard library's): done on another thread, it neither delays the
    // publication nor holds a Ctrl-C that came after the last check until
    // the run has already replaced the database.
    release_in_background(std::move(owned_graph));
    if (auto published = build->publish(db_path, interrupt); !published)
        return std::unexpected(std::move(published.error()));
    stats.elapsed_ms = stats.stage_ends.write = milliseconds_since(started);
    return stats;
}

Result<IndexStats> index_repository(const std::string& path, const IndexOptions& options,
                                    const Interrupt& interrupt, ExtractionCache* cache) {
    const std::string project = project_name_for_path(path);
    // Private from the start: the directory lies in a world-writable one.
    if (const int err = create_dir_all(kCacheDir, 0700); err != 0)
        return std::unexpected(CoreError::other(os_error_text(err)));
    const std::string db_path = database_path_for_project(project);

    IndexFlagGuard flag;
    if (!flag.held()) return std::unexpected(CoreError::busy());
    IndexPipeline pipeline;
    pipeline.cache = cache;
    return pipeline.run(path, db_path, options, interrupt);
}

Result<CacheCounts> warm_extraction_cache(const std::string& path, const IndexOptions& options,
                                          ExtractionCache& cache, const Interrupt& interrupt) {
    const std::string project = project_name_for_path(path);
    auto walked = walk_repository(path, options.fast, interrupt);
    if (!walked) return std::unexpected(std::move(walked.error()));
    cache.begin_run(project);
    std::vector<FileFailure> unreadable;
    auto extracted = extract_all(*walked, project, options.workers, interrupt, {}, nullptr, &cache, &unreadable);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    return cache.last_counts();
}

Result<IndexStats> index_repository_into(const std::string& path, const std::string& db_path,
                                         const IndexOptions& options, const Interrupt& interrupt,
                                         ExtractionCache* cache) {
    if (const int err = create_dir_all(directory_of(db_path), 0700); err != 0)
        return std::unexpected(CoreError::other(os_error_text(err)));
    IndexFlagGuard flag;
    if (!flag.held()) return std::unexpected(CoreError::busy());
    IndexPipeline pipeline;
    pipeline.cache = cache;
    return pipeline.run(path, db_path, options, interrupt);
}

}  // namespace mivora
