// The one walk over a parsed file that gathers definitions, call sites,
// from-imports and route candidates, driven by the language's tables.
#pragma once

#include <string_view>

#include <tree_sitter/api.h>

#include "extract/extract.h"
#include "extract/grammar_tables.h"

namespace mivora {

struct WalkContext {
    std::string_view source;  // the parsed text; valid UTF-8
    const GrammarTables& tables;
    std::string_view project;
    std::string_view rel_path;
};

// Visits the tree in pre-order without recursion, so nesting depth is bounded
// by memory rather than by the thread's stack.
FileExtraction walk_syntax_tree(TSNode root, const WalkContext& context);

}  // namespace mivora
