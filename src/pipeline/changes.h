// Change detection against the stored file stamps.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivora {

struct FileChange {
    std::string path;
    std::string change_type;  // "added", "modified", "deleted"
};

Result<std::vector<FileChange>> detect_changes(const std::string& db_path, const std::string& repo_path);

}  // namespace mivora
