// Git co-change history: CO_CHANGED edges between files that the recent history changes together.
#pragma once

#include <chrono>
#include <string>

#include "core/interrupt.h"
#include "enrich/pass_end.h"
#include "graph/graph.h"

namespace mivora::git_history {

// Reads "git log" in root_path as it streams. The history of a git that
// fails, prints anything but UTF-8 or outlives time_limit (which stops it)
// is left out: the graph keeps no co-change edges from it.
PassEnd run_within(CodeGraph& graph, const std::string& root_path, InterruptPoll& poll,
                   std::chrono::milliseconds time_limit);

// run_within the pass's own time limit.
PassEnd run(CodeGraph& graph, const std::string& root_path, InterruptPoll& poll);

}  // namespace mivora::git_history
