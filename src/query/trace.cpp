// The trace entry points: fans, fans with bodies, and the shortest path,
// each a walk that follows every edge type.
#include "query/trace.h"

#include "query/trace_fan.h"
#include "query/traverse.h"
#include "store/graph_store.h"

namespace mivora {

Direction direction_from_name(std::string_view name) {
    if (name == "outbound") return Direction::Outbound;
    if (name == "inbound") return Direction::Inbound;
    if (name == "both") return Direction::Both;
    return Direction::None;
}

// Takes the qualified name as given, unlike trace_fan_with_body, which first resolves a short
// function name; a fan error is passed on unchanged.
Result<std::vector<TraceEntry>> trace_fan(const std::string& db_path, const std::string& qualified_name,
                                          Direction direction, std::uint32_t depth,
                                          const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    InterruptPoll poll(interrupt);
    return fan_from(*store, qualified_name, direction, depth, poll);
}

Result<std::vector<TraceEntry>> trace_fan_with_body(const std::string& db_path, const std::string& function_name,
                                                    const std::string& repo_path, Direction direction,
                                                    std::uint32_t depth, bool include_body,
                                                    const Interrupt& interrupt) {
    // One poll serves both the fan walk and the body reading, so a stop seen in either phase ends
    // the call with Interrupted.
    InterruptPoll poll(interrupt);
    Result<std::vector<TraceEntry>> entries;
    {
        auto store = open_store(db_path);
        if (!store) return std::unexpected(std::move(store.error()));
        // A name holding "::" is used as it stands; otherwise the best-ranked matching node is
        // taken, and no match gives an empty list, not an error.
        auto start = resolve_function_name(*store, function_name);
        if (!start) return std::unexpected(std::move(start.error()));
        if (!*start) return std::vector<TraceEntry>{};
        entries = fan_from(*store, **start, direction, depth, poll);
    }  // bodies come from the repository, not the store
    // The store is closed before files are read, and bodies are attached only when the fan
    // succeeded; attach_bodies returns false only when the poll says stop.
    if (entries && include_body && !attach_bodies(*entries, repo_path, poll))
        return std::unexpected(CoreError::interrupted());
    return entries;
}

Result<std::vector<TraceEntry>> trace_path(const std::string& db_path, const std::string& from_qn,
                                           const std::string& to_qn, std::uint32_t max_depth,
                                           const Interrupt& interrupt) {
    // shortest_path opens the database from db_path itself, so no store is opened here.
    return shortest_path(db_path, from_qn, to_qn, max_depth, EdgeFilter{}, interrupt);
}

}  // namespace mivora
