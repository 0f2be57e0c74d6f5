// Owning handles for the parser library's objects.
#pragma once

#include <memory>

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

}  // namespace mivora
