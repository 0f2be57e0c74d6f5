// Change detection against the stored file stamps.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"

namespace mivora {

struct FileChange {
    std::string path;
    std::string change_type;  // "added", "modified", "deleted"
};

// interrupt is asked during the walk of the repository (an Interrupted
// error once it says stop).
Result<std::vector<FileChange>> detect_changes(const std::string& db_path, const std::string& repo_path,
                                               const Interrupt& interrupt = {});

}  // namespace mivora
