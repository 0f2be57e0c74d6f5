#include "query/architecture.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "extract/language.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

constexpr std::size_t kTopFiles = 20;

// Sorted by bytes, each once, at most `keep` of them, as owned strings.
std::vector<std::string> sorted_unique(std::vector<std::string_view> items, std::size_t keep = SIZE_MAX) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    if (items.size() > keep) items.resize(keep);
    return {items.begin(), items.end()};
}

}  // namespace

Result<ArchitectureSummary> get_architecture(const std::string& db_path, const std::string& project) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    auto nodes = store->all_nodes();
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto edges = store->all_edges();
    if (!edges) return std::unexpected(std::move(edges.error()));

    std::vector<std::string_view> languages;
    std::vector<std::string_view> packages;
    std::vector<std::string_view> files;
    for (const Node& node : *nodes) {
        if (!node.file_path) continue;
        const std::string_view path = *node.file_path;
        if (auto ext = path_extension(path))
            if (auto name = language_display_name(*ext);
                name && std::find(languages.begin(), languages.end(), *name) == languages.end())
                languages.push_back(*name);
        if (node.label == NodeLabel::File) files.push_back(path);
        if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0)
            packages.push_back(path.substr(0, slash));
    }

    ArchitectureSummary summary;
    summary.project_name = project;
    summary.languages = sorted_unique(std::move(languages));
    summary.packages = sorted_unique(std::move(packages));
    summary.top_files = sorted_unique(std::move(files), kTopFiles);
    summary.summary = std::to_string(nodes->size()) + " nodes, " + std::to_string(edges->size()) + " edges";
    return summary;
}

}  // namespace mivora
