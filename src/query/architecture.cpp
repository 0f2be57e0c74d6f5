// The architecture summary computed from the stored graph.
#include "query/architecture.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "extract/file_kind.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

constexpr std::size_t kTopFiles = 20;

// Sorted by bytes, each once, at most `keep` of them.
std::vector<std::string> sorted_unique(std::vector<std::string> items, std::size_t keep = SIZE_MAX) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    if (items.size() > keep) items.resize(keep);
    return items;
}

// What the nodes' file paths contribute. Languages and packages are sets,
// and a path contributes the same to them every time, so a path is looked
// at once per run of nodes that share it (the nodes of one file are
// neighbours in store order).
struct PathSummary {
    std::vector<std::string_view> languages;  // display names are static text
    std::vector<std::string> packages;
    std::vector<std::string> files;
    std::string last_path;
    bool seen_path = false;

    void add(const NodeView& node) {
        const std::string_view path = *node.file_path;
        if (node.label == NodeLabel::File) files.emplace_back(path);
        if (seen_path && path == last_path) return;
        seen_path = true;
        last_path.assign(path);
        if (auto ext = path_extension(path))
            if (auto name = language_display_name(*ext);
                name && std::find(languages.begin(), languages.end(), *name) == languages.end())
                languages.push_back(*name);
        if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0)
            packages.emplace_back(path.substr(0, slash));
    }
};

}  // namespace

Result<ArchitectureSummary> get_architecture(const std::string& db_path, const std::string& project) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    PathSummary paths;
    std::uint64_t node_count = 0;
    auto nodes = store->visit_nodes([&](const NodeView& node) {
        ++node_count;
        if (node.file_path) paths.add(node);
    });
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::uint64_t edge_count = 0;
    auto edges = store->visit_edges([&](const EdgeView&) { ++edge_count; });
    if (!edges) return std::unexpected(std::move(edges.error()));

    ArchitectureSummary summary;
    summary.project_name = project;
    summary.languages = {paths.languages.begin(), paths.languages.end()};
    std::sort(summary.languages.begin(), summary.languages.end());
    summary.packages = sorted_unique(std::move(paths.packages));
    summary.top_files = sorted_unique(std::move(paths.files), kTopFiles);
    summary.summary = std::to_string(node_count) + " nodes, " + std::to_string(edge_count) + " edges";
    return summary;
}

}  // namespace mivora
