// The language table's rows and the lookups by path, extension and Language.
#include "extract/language.h"

#include <array>

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace mivora {
namespace {

using namespace std::string_view_literals;

constexpr std::array PYTHON_EXTENSIONS{"py"sv};
constexpr std::array PYTHON_FUNCTION_KINDS{"function_definition"sv};
constexpr std::array PYTHON_CLASS_KINDS{"class_definition"sv};
constexpr std::array PYTHON_CALL_KINDS{"call"sv};
constexpr std::array PYTHON_IMPORT_FROM_KINDS{"import_from_statement"sv};
constexpr std::array PYTHON_IMPORTED_NAME_KINDS{"identifier"sv, "aliased_import"sv, "dotted_name"sv};

constexpr std::array JAVASCRIPT_EXTENSIONS{"js"sv, "jsx"sv, "mjs"sv, "cjs"sv};
constexpr std::array JAVASCRIPT_DISPLAY_EXTENSIONS{"js"sv};
constexpr std::array JAVASCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv,
};
constexpr std::array JAVASCRIPT_CLASS_KINDS{"class_declaration"sv, "class"sv};
constexpr std::array JAVASCRIPT_CALL_KINDS{"call_expression"sv};

// TypeScript and Tsx share the TypeScript grammar and its kinds.
constexpr std::array TYPESCRIPT_EXTENSIONS{"ts"sv};
constexpr std::array TSX_EXTENSIONS{"tsx"sv};
constexpr std::array TYPESCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv, "function_signature"sv,
};
constexpr std::array TYPESCRIPT_CLASS_KINDS{
    "class_declaration"sv, "class"sv, "abstract_class_declaration"sv, "enum_declaration"sv,
    "interface_declaration"sv, "type_alias_declaration"sv, "internal_module"sv,
};
constexpr std::array TYPESCRIPT_CALL_KINDS{"call_expression"sv};
constexpr std::array TYPESCRIPT_ENUM_KINDS{"enum_declaration"sv};
constexpr std::array TYPESCRIPT_INTERFACE_KINDS{"interface_declaration"sv};

constexpr std::array DECORATOR_KINDS{"decorator"sv};

LanguageSpec typescript_row(Language language, std::span<const std::string_view> extensions) {
    return {
        .language = language,
        .extensions = extensions,
        .display_name = "TypeScript"sv,
        .display_extensions = extensions,
        .grammar = tree_sitter_typescript(),
        .function_kinds = TYPESCRIPT_FUNCTION_KINDS,
        .class_kinds = TYPESCRIPT_CLASS_KINDS,
        .call_kinds = TYPESCRIPT_CALL_KINDS,
        .import_from_kinds = {},
        .decorator_kinds = DECORATOR_KINDS,
        .decorator_child_kinds = DECORATOR_KINDS,
        .enum_kinds = TYPESCRIPT_ENUM_KINDS,
        .interface_kinds = TYPESCRIPT_INTERFACE_KINDS,
        .imported_name_kinds = {},
        .name_field = "name"sv,
        .function_field = "function"sv,
        .module_name_field = "module_name"sv,
    };
}

std::array<LanguageSpec, kLanguageCount> build_language_table() {
    return {
        LanguageSpec{
            .language = Language::Python,
            .extensions = PYTHON_EXTENSIONS,
            .display_name = "Python"sv,
            .display_extensions = PYTHON_EXTENSIONS,
            .grammar = tree_sitter_python(),
            .function_kinds = PYTHON_FUNCTION_KINDS,
            .class_kinds = PYTHON_CLASS_KINDS,
            .call_kinds = PYTHON_CALL_KINDS,
            .import_from_kinds = PYTHON_IMPORT_FROM_KINDS,
            .decorator_kinds = DECORATOR_KINDS,
            .decorator_child_kinds = DECORATOR_KINDS,
            .enum_kinds = {},
            .interface_kinds = {},
            .imported_name_kinds = PYTHON_IMPORTED_NAME_KINDS,
            .name_field = "name"sv,
            .function_field = "function"sv,
            .module_name_field = "module_name"sv,
        },
        LanguageSpec{
            .language = Language::JavaScript,
            .extensions = JAVASCRIPT_EXTENSIONS,
            .display_name = "JavaScript"sv,
            .display_extensions = JAVASCRIPT_DISPLAY_EXTENSIONS,
            .grammar = tree_sitter_javascript(),
            .function_kinds = JAVASCRIPT_FUNCTION_KINDS,
            .class_kinds = JAVASCRIPT_CLASS_KINDS,
            .call_kinds = JAVASCRIPT_CALL_KINDS,
            .import_from_kinds = {},
            .decorator_kinds = {},
            .decorator_child_kinds = DECORATOR_KINDS,
            .enum_kinds = {},
            .interface_kinds = {},
            .imported_name_kinds = {},
            .name_field = "name"sv,
            .function_field = "function"sv,
            .module_name_field = "module_name"sv,
        },
        typescript_row(Language::TypeScript, TYPESCRIPT_EXTENSIONS),
        typescript_row(Language::Tsx, TSX_EXTENSIONS),
    };
}

// The final component of a path as the path's last normal component: empty
// components and "." are passed over, ".." or nothing left means none.
std::optional<std::string_view> file_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view component = path.substr(begin, end - begin);
        if (component == ".."sv) return std::nullopt;
        if (!component.empty() && component != "."sv) return component;
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    return std::nullopt;
}

bool contains(std::span<const std::string_view> list, std::string_view text) {
    for (const std::string_view entry : list) {
        if (entry == text) return true;
    }
    return false;
}

}  // namespace

std::span<const LanguageSpec, kLanguageCount> language_table() {
    static const std::array<LanguageSpec, kLanguageCount> table = build_language_table();
    return table;
}

const LanguageSpec& language_spec(Language language) {
    return language_table()[static_cast<std::size_t>(language)];
}

std::optional<std::string_view> path_extension(std::string_view path) {
    const auto name = file_name(path);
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
    for (const LanguageSpec& row : language_table()) {
        if (contains(row.extensions, *extension)) return row.language;
    }
    return std::nullopt;
}

std::optional<std::string_view> language_display_name(std::string_view extension) {
    for (const LanguageSpec& row : language_table()) {
        if (contains(row.display_extensions, extension)) return row.display_name;
    }
    return std::nullopt;
}

}  // namespace mivora
