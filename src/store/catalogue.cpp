// Status and catalogue operations over whole project database files.
#include "store/catalogue.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "core/fs.h"
#include "core/path.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "graph/graph.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

// Compared with the text after the last dot, case-sensitively: "app.gstore" is listed, while
// "app.gstore.bak" (extension "bak") and "app.GSTORE" are not.
constexpr std::string_view kProjectExtension = "gstore";

struct NameParts {
    std::string_view stem;
    std::string_view extension;
};

// Split at the last dot; a name whose only dot comes first (".gstore") has
// no extension.
std::optional<NameParts> split_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A dot at position 0 rejects names such as ".gstore". A name ending in a dot ("app.") yields
    // an empty extension, which then fails the comparison.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return NameParts{file_name.substr(0, dot), file_name.substr(dot + 1)};
}

// Counts of one listed database; a file that cannot be opened or counted
// (locked, not a database) still appears, with zeros.
void fill_counts(const std::string& real_path, ProjectEntry& entry) {
    // Both failures are silent. An unopenable file keeps the zero counts, and a failed count
    // becomes 0 through value_or.
    auto store = open_store(real_path);
    if (!store) return;
    entry.node_count = store->count_nodes().value_or(0);
    entry.edge_count = store->count_edges().value_or(0);
}

}  // namespace

// A missing path is not an error: it returns the default status (not indexed, zero counts). An
// existing file that cannot be opened or counted is an error. indexed depends on nodes alone, so a
// file with edges but no nodes reports false while still giving its edge count.
Result<IndexStatus> index_status(const std::string& db_path) {
    IndexStatus status;
    if (!stat_path(db_path)) return status;
    auto store = open_store(db_path);
    if (!store) return std::unexpected(store.error());
    auto nodes = store->count_nodes();
    if (!nodes) return std::unexpected(nodes.error());
    auto edges = store->count_edges();
    if (!edges) return std::unexpected(edges.error());
    status.indexed = *nodes > 0;
    status.node_count = *nodes;
    status.edge_count = *edges;
    return status;
}

Result<GraphSchema> get_graph_schema(const std::string& db_path) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(store.error());
    // One flag per label value, so each label name appears once however many nodes carry it.
    std::array<bool, kNodeLabelCount> label_seen{};
    std::uint64_t node_count = 0;
    auto nodes = store->visit_nodes([&](const NodeView& node) {
        label_seen[static_cast<std::size_t>(node.label)] = true;
        ++node_count;
    });
    // A failed visit returns its error and discards the partial tallies.
    if (!nodes) return std::unexpected(nodes.error());
    std::array<bool, kEdgeTypeCount> type_seen{};
    std::uint64_t edge_count = 0;
    auto edges = store->visit_edges([&](const EdgeView& edge) {
        type_seen[static_cast<std::size_t>(edge.edge_type)] = true;
        ++edge_count;
    });
    if (!edges) return std::unexpected(edges.error());

    GraphSchema schema;
    for (std::size_t i = 0; i < kNodeLabelCount; ++i)
        if (label_seen[i]) schema.node_labels.emplace_back(label_name(static_cast<NodeLabel>(i)));
    for (std::size_t i = 0; i < kEdgeTypeCount; ++i)
        if (type_seen[i]) schema.edge_types.emplace_back(edge_type_stored_name(static_cast<EdgeType>(i)));
    // Names come out in alphabetical order, not enum order.
    std::sort(schema.node_labels.begin(), schema.node_labels.end());
    std::sort(schema.edge_types.begin(), schema.edge_types.end());
    // These counts come from the two full visits, not from count_nodes and count_edges.
    schema.node_count = node_count;
    schema.edge_count = edge_count;
    return schema;
}

Result<std::vector<ProjectEntry>> list_projects(const std::string& cache_dir) {
    std::vector<ProjectEntry> projects;
    // A missing cache directory yields an empty list rather than an error.
    if (!stat_path(cache_dir)) return projects;
    const UniqueDir dir(::opendir(cache_dir.c_str()));
    if (!dir.get()) return std::unexpected(CoreError::other(os_error_text(errno)));
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(CoreError::other(os_error_text(errno)));
            break;
        }
        const std::string_view file_name = entry->d_name;
        if (file_name == "." || file_name == "..") continue;
        const auto parts = split_extension(file_name);
        if (!parts || parts->extension != kProjectExtension) continue;

        // Opened by its real bytes: opening the lossy text of a name that is
        // not UTF-8 would create a stray empty database.
        const std::string real_path = join_path(cache_dir, file_name);
        ProjectEntry project;
        // The reported path and name are the lossy text. For a name that is not UTF-8 they differ
        // from the bytes on disk, which real_path keeps.
        project.db_path = lossy_utf8(real_path);
        project.name = lossy_utf8(parts->stem);
        fill_counts(real_path, project);
        // Entries keep the directory's read order; nothing sorts them.
        projects.push_back(std::move(project));
    }
    return projects;
}

Result<bool> delete_project(const std::string& db_path) {
    // An absent file reports false. A nonzero return from remove_database_file is treated as an OS
    // error code and turned into its text.
    if (!stat_path(db_path)) return false;
    if (const int err = remove_database_file(db_path); err != 0)
        return std::unexpected(CoreError::other(os_error_text(err)));
    return true;
}

}  // namespace mivora
