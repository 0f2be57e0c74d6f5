// The breadth-first fan over an already open store, shared by the two fan
// entry points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "query/trace.h"

namespace mivora {

class GraphStore;

Result<std::vector<TraceEntry>> fan_from(GraphStore& store, const std::string& qualified_name,
                                         const std::string& direction, std::uint32_t depth);

// The qualified name that a short function name stands for; nothing when no
// node name equals or contains it.
Result<std::optional<std::string>> resolve_function_name(GraphStore& store, const std::string& function_name);

// Fills each entry's body from the files under repo_path; unreadable or
// unsafe paths and empty line ranges leave it absent.
void attach_bodies(std::vector<TraceEntry>& entries, const std::string& repo_path);

}  // namespace mivora
