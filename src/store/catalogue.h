// Status and catalogue operations over whole project database files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivora {

struct IndexStatus {
    bool indexed = false;
    std::optional<std::string> project_name;  // always absent
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
};

struct GraphSchema {
    std::vector<std::string> node_labels;
    std::vector<std::string> edge_types;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
};

struct ProjectEntry {
    std::string name;
    std::string db_path;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
};

Result<IndexStatus> index_status(const std::string& db_path);
Result<GraphSchema> get_graph_schema(const std::string& db_path);
// File-system failures come back as ErrorKind::Other with the bare OS text.
Result<std::vector<ProjectEntry>> list_projects(const std::string& cache_dir);
Result<bool> delete_project(const std::string& db_path);

}  // namespace mivora
