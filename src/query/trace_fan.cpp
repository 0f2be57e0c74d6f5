// The breadth-first fan, the lookup of a short function name, and the bodies
// attached to the fan's entries.
#include "query/trace_fan.h"

#include <algorithm>

#include "core/fs.h"
#include "core/utf8.h"
#include "query/name_match.h"
#include "query/source.h"
#include "query/source_text.h"
#include "query/traverse.h"
#include "store/graph_store.h"

namespace mivora {

Result<std::vector<TraceEntry>> fan_from(GraphStore& store, const std::string& qualified_name,
                                         Direction direction, std::uint32_t depth, InterruptPoll& poll) {
    TraverseOptions options;
    options.direction = direction;
    options.depth = depth;
    auto walked = traverse(store, qualified_name, options, poll);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::move(walked->entries);
}

namespace {

std::optional<std::string> read_body(const Node& node, const std::string& repo_path) {
    // A stored path that would leave the repository is never followed, nor
    // is a symbolic link that leads out of it.
    if (!is_safe_relative_path(*node.file_path)) return std::nullopt;
    auto text = read_file_utf8_beneath(repo_path, *node.file_path);
    if (!text || !*text) return std::nullopt;
    const std::vector<std::string_view> lines = split_lines(**text);
    const std::size_t begin = first_line_index(node.line_start);
    const std::size_t end = std::min<std::size_t>(node.line_end, lines.size());
    if (begin >= end) return std::nullopt;
    return join_lines(lines, begin, end);
}

}  // namespace

bool attach_bodies(std::vector<TraceEntry>& entries, const std::string& repo_path, InterruptPoll& poll) {
    for (TraceEntry& entry : entries) {
        if (poll.stop()) return false;
        if (entry.node.file_path) entry.body = read_body(entry.node, repo_path);
    }
    return true;
}

Result<std::optional<std::string>> resolve_function_name(GraphStore& store, const std::string& function_name) {
    if (function_name.find("::") != std::string::npos) return std::optional<std::string>{function_name};
    // The best-ranked node named exactly so, else the best-ranked one whose
    // name contains it in any letter case; the earliest in store order among
    // equals.
    auto matches = match_node_names(store, function_name, ExactName::Name, 1);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (matches->best.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(matches->best.front().qualified_name)};
}

}  // namespace mivora
