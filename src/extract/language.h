// Languages, their file extensions and the node-kind tables that drive the
// one extraction algorithm.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct TSLanguage;

namespace mivora {

enum class Language : std::uint8_t { Python, JavaScript, TypeScript, Tsx };

struct LanguageSpec {
    const TSLanguage* grammar = nullptr;
    std::span<const std::string_view> function_kinds;
    std::span<const std::string_view> class_kinds;
    std::span<const std::string_view> call_kinds;
    std::span<const std::string_view> import_from_kinds;
    std::span<const std::string_view> decorator_kinds;
};

std::optional<Language> language_for_path(std::string_view path);
const LanguageSpec& language_spec(Language language);
std::optional<std::string_view> language_display_name(std::string_view extension);

// The extension of a path's final component, by the rule shared by language
// classification and snippets (".py" has none, "a.tar.gz" has "gz"). Bytes,
// not checked for UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace mivora
