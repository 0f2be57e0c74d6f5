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

struct ExtensionEntry {
    std::string_view extension;
    Language language;
};

constexpr std::array EXTENSION_LANGUAGES{
    ExtensionEntry{"py"sv, Language::Python},     ExtensionEntry{"js"sv, Language::JavaScript},
    ExtensionEntry{"jsx"sv, Language::JavaScript}, ExtensionEntry{"mjs"sv, Language::JavaScript},
    ExtensionEntry{"cjs"sv, Language::JavaScript}, ExtensionEntry{"ts"sv, Language::TypeScript},
    ExtensionEntry{"tsx"sv, Language::Tsx},
};

struct DisplayEntry {
    std::string_view extension;
    std::string_view name;
};

constexpr std::array DISPLAY_NAMES{
    DisplayEntry{"py"sv, "Python"sv},
    DisplayEntry{"js"sv, "JavaScript"sv},
    DisplayEntry{"ts"sv, "TypeScript"sv},
    DisplayEntry{"tsx"sv, "TypeScript"sv},
};

constexpr std::array PYTHON_FUNCTION_KINDS{"function_definition"sv};
constexpr std::array PYTHON_CLASS_KINDS{"class_definition"sv};
constexpr std::array PYTHON_CALL_KINDS{"call"sv};
constexpr std::array PYTHON_IMPORT_FROM_KINDS{"import_from_statement"sv};
constexpr std::array PYTHON_DECORATOR_KINDS{"decorator"sv};

constexpr std::array JAVASCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv,
};
constexpr std::array JAVASCRIPT_CLASS_KINDS{"class_declaration"sv, "class"sv};
constexpr std::array JAVASCRIPT_CALL_KINDS{"call_expression"sv};

constexpr std::array TYPESCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv, "function_signature"sv,
};
constexpr std::array TYPESCRIPT_CLASS_KINDS{
    "class_declaration"sv, "class"sv, "abstract_class_declaration"sv, "enum_declaration"sv,
    "interface_declaration"sv, "type_alias_declaration"sv, "internal_module"sv,
};
constexpr std::array TYPESCRIPT_CALL_KINDS{"call_expression"sv};
constexpr std::array TYPESCRIPT_DECORATOR_KINDS{"decorator"sv};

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

}  // namespace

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
    for (const auto& entry : EXTENSION_LANGUAGES) {
        if (entry.extension == *extension) return entry.language;
    }
    return std::nullopt;
}

const LanguageSpec& language_spec(Language language) {
    // Built on first use (thread-safe) because the grammars are only reachable
    // through function calls; read-only afterwards.
    static const LanguageSpec python{
        tree_sitter_python(),     PYTHON_FUNCTION_KINDS,    PYTHON_CLASS_KINDS,
        PYTHON_CALL_KINDS,        PYTHON_IMPORT_FROM_KINDS, PYTHON_DECORATOR_KINDS,
    };
    static const LanguageSpec javascript{
        tree_sitter_javascript(), JAVASCRIPT_FUNCTION_KINDS, JAVASCRIPT_CLASS_KINDS,
        JAVASCRIPT_CALL_KINDS,    {},                        {},
    };
    static const LanguageSpec typescript{
        tree_sitter_typescript(), TYPESCRIPT_FUNCTION_KINDS, TYPESCRIPT_CLASS_KINDS,
        TYPESCRIPT_CALL_KINDS,    {},                        TYPESCRIPT_DECORATOR_KINDS,
    };
    switch (language) {
        case Language::Python: return python;
        case Language::JavaScript: return javascript;
        case Language::TypeScript:
        case Language::Tsx: return typescript;
    }
    return python;
}

std::optional<std::string_view> language_display_name(std::string_view extension) {
    for (const auto& entry : DISPLAY_NAMES) {
        if (entry.extension == extension) return entry.name;
    }
    return std::nullopt;
}

}  // namespace mivora
