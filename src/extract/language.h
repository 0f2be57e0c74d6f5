// The language table of extraction: one row per Language holding what the
// parser needs (grammar, the node kinds and field names the extraction walk
// reads). How files are classified by extension is in extract/file_kind.h.
#pragma once

#include <span>
#include <string_view>

#include "extract/file_kind.h"

struct TSLanguage;

namespace mivora {

// One row of the language table.
struct LanguageSpec {
    Language language = Language::Python;  // the row's own index
    const TSLanguage* grammar = nullptr;  // from the grammar's entry point
    // Node kinds the walk stops at.
    std::span<const std::string_view> function_kinds;
    std::span<const std::string_view> class_kinds;
    std::span<const std::string_view> call_kinds;
    std::span<const std::string_view> import_from_kinds;
    std::span<const std::string_view> decorator_kinds;
    // Node kinds read only around a node the walk is at.
    std::span<const std::string_view> decorator_child_kinds;  // a function's own decorators
    std::span<const std::string_view> enum_kinds;             // class kinds labelled Enum
    std::span<const std::string_view> interface_kinds;        // class kinds labelled Interface
    std::span<const std::string_view> imported_name_kinds;    // names listed by a from-import
    // Field names.
    std::string_view name_field;         // a definition's name
    std::string_view function_field;     // a call's callee
    std::string_view module_name_field;  // a from-import's module
};

// The whole table, indexed by Language; built on first use (the grammars are
// only reachable through function calls) and read-only afterwards.
std::span<const LanguageSpec, kLanguageCount> language_table();
const LanguageSpec& language_spec(Language language);

}  // namespace mivora
