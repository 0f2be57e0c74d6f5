#include <algorithm>

#include "core/fs.h"
#include "query/source.h"
#include "query/source_text.h"
#include "query/trace_fan.h"

namespace mivora {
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

}  // namespace mivora
