// Architecture summary computed from the stored graph alone.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivora {

struct ArchitectureSummary {
    std::string project_name;
    std::vector<std::string> languages;
    std::vector<std::string> top_files;
    std::vector<std::string> entry_points;
    std::vector<std::string> packages;
    std::string summary;
};

Result<ArchitectureSummary> get_architecture(const std::string& db_path, const std::string& project);

}  // namespace mivora
