// Snippets: one definition's lines with context.
#include "query/source.h"

#include <algorithm>

#include "core/fs.h"
#include "core/utf8.h"
#include "extract/file_kind.h"
#include "query/source_text.h"
#include "store/graph_store.h"

namespace mivora {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));  // a lone CR stays in the line
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.starts_with('/')) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

Result<std::optional<Snippet>> get_snippet(const std::string& db_path, const std::string& qualified_name,
                                           const std::string& repo_path, std::uint32_t context_lines) {
    std::optional<Node> node;
    {
        auto store = open_store(db_path);
        if (!store) return std::unexpected(std::move(store.error()));
        auto found = store->get_node(qualified_name);
        if (!found) return std::unexpected(std::move(found.error()));
        node = std::move(*found);
    }  // the lock is not needed while the file is read
    if (!node || !node->file_path) return std::optional<Snippet>{};
    // A stored path that would leave the repository is never followed, nor
    // is a symbolic link that leads out of it.
    if (!is_safe_relative_path(*node->file_path)) return std::optional<Snippet>{};
    auto text = read_file_utf8_beneath(repo_path, *node->file_path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<Snippet>{};

    const std::vector<std::string_view> lines = split_lines(**text);

    const std::size_t first = first_line_index(node->line_start);
    const std::size_t begin = first - std::min<std::size_t>(first, context_lines);
    const std::uint64_t wanted_end = std::uint64_t{node->line_end} + context_lines;  // cannot overflow 64 bits
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(wanted_end, lines.size()));
    // The file shrank below the node's first line: there is nothing to show.
    if (begin > end) return std::optional<Snippet>{};

    Snippet snippet;
    snippet.qualified_name = qualified_name;
    snippet.file_path = std::move(*node->file_path);
    snippet.line_start = static_cast<std::uint32_t>(begin + 1);
    snippet.line_end = static_cast<std::uint32_t>(end);
    snippet.content = join_lines(lines, begin, end);
    // The stored path's final component is the one read.
    if (auto ext = path_extension(snippet.file_path); ext && valid_utf8(*ext)) snippet.language = std::string(*ext);
    return std::optional<Snippet>{std::move(snippet)};
}

}  // namespace mivora
