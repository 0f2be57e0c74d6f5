// Call tracing: fans, fans with bodies, shortest call paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"

namespace mivora {

// The edges a fan follows from each node it reaches.
enum class Direction {
    Outbound,
    Inbound,
    Both,
    None,  // a text that names no direction: the fan gives only its start node
};

// Only the exact lower-case names "outbound", "inbound" and "both" select
// edges; any other text is Direction::None.
Direction direction_from_name(std::string_view name);

struct TraceEntry {
    Node node;
    std::optional<Edge> edge;
    std::uint32_t depth = 0;
    std::optional<std::string> body;
};

// The traces ask interrupt as they go; once it says stop, they end with an
// Interrupted error.
Result<std::vector<TraceEntry>> trace_fan(const std::string& db_path, const std::string& qualified_name,
                                          Direction direction, std::uint32_t depth,
                                          const Interrupt& interrupt = {});
Result<std::vector<TraceEntry>> trace_fan_with_body(const std::string& db_path, const std::string& function_name,
                                                    const std::string& repo_path, Direction direction,
                                                    std::uint32_t depth, bool include_body,
                                                    const Interrupt& interrupt = {});
Result<std::vector<TraceEntry>> trace_path(const std::string& db_path, const std::string& from_qn,
                                           const std::string& to_qn, std::uint32_t max_depth,
                                           const Interrupt& interrupt = {});

}  // namespace mivora
