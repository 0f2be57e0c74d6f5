// Git co-change history: CO_CHANGED edges between files that the recent history changes together.
#pragma once

#include <string>

#include "graph/graph.h"

namespace mivora::git_history {

void run(CodeGraph& graph, const std::string& root_path);

}  // namespace mivora::git_history
