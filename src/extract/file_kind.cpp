// The file-kind table's rows and the lookups by path and extension.
#include "extract/file_kind.h"

#include <array>

#include "core/path.h"

namespace mivora {
namespace {

using namespace std::string_view_literals;

constexpr std::array PYTHON_EXTENSIONS{"py"sv};
constexpr std::array JAVASCRIPT_EXTENSIONS{"js"sv, "jsx"sv, "mjs"sv, "cjs"sv};
constexpr std::array JAVASCRIPT_DISPLAY_EXTENSIONS{"js"sv};
constexpr std::array TYPESCRIPT_EXTENSIONS{"ts"sv};
constexpr std::array TSX_EXTENSIONS{"tsx"sv};

constexpr std::array<FileKind, kLanguageCount> kFileKinds{
    FileKind{Language::Python, PYTHON_EXTENSIONS, "Python"sv, PYTHON_EXTENSIONS, LanguageFamily::Python},
    FileKind{Language::JavaScript, JAVASCRIPT_EXTENSIONS, "JavaScript"sv, JAVASCRIPT_DISPLAY_EXTENSIONS,
             LanguageFamily::JavaScript},
    // TypeScript compiles to JavaScript and imports it freely, and back.
    FileKind{Language::TypeScript, TYPESCRIPT_EXTENSIONS, "TypeScript"sv, TYPESCRIPT_EXTENSIONS,
             LanguageFamily::JavaScript},
    FileKind{Language::Tsx, TSX_EXTENSIONS, "TypeScript"sv, TSX_EXTENSIONS, LanguageFamily::JavaScript},
};

bool contains(std::span<const std::string_view> list, std::string_view text) {
    for (const std::string_view entry : list) {
        if (entry == text) return true;
    }
    return false;
}

}  // namespace

std::span<const FileKind, kLanguageCount> file_kind_table() { return kFileKinds; }

std::optional<std::string_view> path_extension(std::string_view path) {
    const auto name = final_component(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    // No dot, or a leading dot that is the only one (".bashrc").
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<Language> language_for_path(std::string_view path) {
    const auto extension = path_extension(path);
    if (!extension) return std::nullopt;
    // The table is ASCII, so byte equality also rules out invalid UTF-8.
    for (const FileKind& row : kFileKinds) {
        if (contains(row.extensions, *extension)) return row.language;
    }
    return std::nullopt;
}

LanguageFamily language_family(Language language) {
    return kFileKinds[static_cast<std::size_t>(language)].family;
}

std::optional<std::string_view> language_display_name(std::string_view extension) {
    for (const FileKind& row : kFileKinds) {
        if (contains(row.display_extensions, extension)) return row.display_name;
    }
    return std::nullopt;
}

}  // namespace mivora
