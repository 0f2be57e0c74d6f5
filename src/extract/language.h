// The language table: one row per Language holding everything that differs by
// language (extensions, display name, grammar, the node kinds and field names
// the extraction walk reads), and the lookups over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct TSLanguage;

namespace mivora {

// Indexes the language table: one row per value, in this order.
enum class Language : std::uint8_t { Python, JavaScript, TypeScript, Tsx };
inline constexpr std::size_t kLanguageCount = 4;

// One row of the language table.
struct LanguageSpec {
    Language language = Language::Python;  // the row's own index
    // Final-component extensions classified as this language (exact bytes).
    std::span<const std::string_view> extensions;
    // The name the architecture summary lists, and the extensions it lists it
    // for (a subset of extensions).
    std::string_view display_name;
    std::span<const std::string_view> display_extensions;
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

std::optional<Language> language_for_path(std::string_view path);
std::optional<std::string_view> language_display_name(std::string_view extension);

// The extension of a path's final component, by the rule shared by language
// classification and snippets (".py" has none, "a.tar.gz" has "gz"). Bytes,
// not checked for UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace mivora
