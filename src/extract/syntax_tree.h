// Owning handles for the parser library's objects, and the source text of a node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

namespace mivora {

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

using ParserHandle = std::unique_ptr<TSParser, ParserDeleter>;
using TreeHandle = std::unique_ptr<TSTree, TreeDeleter>;

// A tree cursor owns heap memory for its path from the root.
class TreeCursor {
public:
    explicit TreeCursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
    ~TreeCursor() { ts_tree_cursor_delete(&cursor_); }
    TreeCursor(const TreeCursor&) = delete;
    TreeCursor& operator=(const TreeCursor&) = delete;

    TSTreeCursor* get() { return &cursor_; }
    TSNode node() const { return ts_tree_cursor_current_node(&cursor_); }

private:
    TSTreeCursor cursor_;
};

// Source text of a node; nothing when its ends do not fall on character
// boundaries of the (valid UTF-8) source, which is exactly when the slice
// would not be valid UTF-8.
inline std::optional<std::string_view> node_source_text(TSNode node, std::string_view source) {
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (start > end || end > source.size()) return std::nullopt;
    const auto boundary = [&](std::uint32_t at) {
        return at == source.size() || (static_cast<unsigned char>(source[at]) & 0xC0u) != 0x80u;
    };
    if (!boundary(start) || !boundary(end)) return std::nullopt;
    return source.substr(start, end - start);
}

}  // namespace mivora
