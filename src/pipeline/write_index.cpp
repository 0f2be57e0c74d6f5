#include "pipeline/write_index.h"

#include "core/fs.h"

namespace mivora {

std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files) {
    std::vector<StampRecord> stamps;
    stamps.reserve(files.size());
    for (const WalkedFile& file : files)
        if (const auto meta = stat_path(file.fs_path))
            stamps.push_back(StampRecord{file.rel_path, FileStamp{meta->mtime_seconds, meta->size}});
    return stamps;
}

Result<void> write_index(const std::string& db_path, const CodeGraph& graph, std::span<const WalkedFile> files) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    // The old database was removed earlier in the run, but a file may have
    // appeared since (a query opening the path creates one, or a run of
    // another process finished there): its tables are emptied first.
    if (auto written = store->write_graph(graph, /*replace_existing=*/true); !written) return written;
    return store->write_file_stamps(graph.project_name(), file_stamps(files));
}

}  // namespace mivora
