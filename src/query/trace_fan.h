// The breadth-first fan over an already open store, shared by the two fan
// entry points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "query/trace.h"

namespace mivora {

class GraphStore;

// An Interrupted error once poll says stop.
Result<std::vector<TraceEntry>> fan_from(GraphStore& store, const std::string& qualified_name,
                                         Direction direction, std::uint32_t depth, InterruptPoll& poll);

// The qualified name that a short function name stands for; nothing when no
// node name equals or contains it.
Result<std::optional<std::string>> resolve_function_name(GraphStore& store, const std::string& function_name);

// Fills each entry's body from the files under repo_path; unreadable or
// unsafe paths and empty line ranges leave it absent. False when poll said
// stop before every entry was done.
bool attach_bodies(std::vector<TraceEntry>& entries, const std::string& repo_path, InterruptPoll& poll);

}  // namespace mivora
