// The Language enumeration and the classification of files by extension:
// what the walk and the queries need of a language, without its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mivora {

// Indexes the language tables (this one and extract/language.h): one row per
// value, in this order.
enum class Language : std::uint8_t { Python, JavaScript, TypeScript, Tsx };
inline constexpr std::size_t kLanguageCount = 4;

// Languages whose code can call one another's definitions: a call resolves,
// and a route names its handler, only within its own family.
enum class LanguageFamily : std::uint8_t { Python, JavaScript };
inline constexpr std::size_t kLanguageFamilyCount = 2;

// One row of the file-kind table.
struct FileKind {
    Language language = Language::Python;  // the row's own index
    // Final-component extensions classified as this language (exact bytes).
    std::span<const std::string_view> extensions;
    // The name the architecture summary lists, and the extensions it lists it
    // for (a subset of extensions).
    std::string_view display_name;
    std::span<const std::string_view> display_extensions;
    LanguageFamily family = LanguageFamily::Python;
};

// The whole table, indexed by Language.
std::span<const FileKind, kLanguageCount> file_kind_table();

std::optional<Language> language_for_path(std::string_view path);
LanguageFamily language_family(Language language);
std::optional<std::string_view> language_display_name(std::string_view extension);

// The extension of a path's final component, by the rule shared by language
// classification and snippets (".py" has none, "a.tar.gz" has "gz"). Bytes,
// not checked for UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace mivora
