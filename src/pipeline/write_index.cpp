// The write stage: the build file filled, then renamed over the old database.
#include "pipeline/write_index.h"

#include "core/fs.h"

namespace mivora {
namespace {

// The graph is written with replace_existing, then the stamps; a failed graph write returns at
// once, so no stamps are written.
Result<void> write_store(const std::string& path, const CodeGraph& graph, const std::vector<StampRecord>& stamps,
                         const Interrupt& interrupt) {
    auto store = open_store_to_build(path);
    if (!store) return std::unexpected(std::move(store.error()));
    if (auto written = store->write_graph(graph, /*replace_existing=*/true, interrupt); !written) return written;
    return store->write_file_stamps(graph.project_name(), stamps);
}  // the store closes here: the file is complete before it moves

}  // namespace

std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files) {
    std::vector<StampRecord> stamps;
    stamps.reserve(files.size());
    // A file whose stat fails gets no record, so the result can be shorter than files and its
    // positions need not line up with them.
    for (const WalkedFile& file : files)
        if (const auto meta = stat_path(file.fs_path))
            stamps.push_back(StampRecord{file.rel_path, FileStamp{meta->mtime_seconds, meta->size}});
    return stamps;
}

Result<void> fill_build_file(BuildFile& build, const CodeGraph& graph, const std::vector<StampRecord>& stamps,
                             const Interrupt& interrupt) {
    return write_store(build.path(), graph, stamps, interrupt);
}

Result<void> write_index(BuildFile& build, const std::string& db_path, const CodeGraph& graph,
                         const std::vector<StampRecord>& stamps, const Interrupt& interrupt) {
    // Publishing is attempted only after the fill succeeded.
    if (auto written = fill_build_file(build, graph, stamps, interrupt); !written) return written;
    return build.publish(db_path, interrupt);
}

}  // namespace mivora
