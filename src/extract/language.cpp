// The rows of the extraction language table: grammars, node kinds, field names.
#include "extract/language.h"

#include <array>

extern "C" {
// Entry points of the linked grammars; tree_sitter_typescript serves both the TypeScript and the
// Tsx rows.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace mivora {
namespace {

using namespace std::string_view_literals;

constexpr std::array PYTHON_FUNCTION_KINDS{"function_definition"sv};
constexpr std::array PYTHON_CLASS_KINDS{"class_definition"sv};
constexpr std::array PYTHON_CALL_KINDS{"call"sv};
constexpr std::array PYTHON_IMPORT_FROM_KINDS{"import_from_statement"sv};
// Python lists these because a from-import names its imports with them, plain, dotted or aliased;
// they are read only among a from-import's children.
constexpr std::array PYTHON_IMPORTED_NAME_KINDS{"identifier"sv, "aliased_import"sv, "dotted_name"sv};

constexpr std::array JAVASCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv,
};
// "class" is listed beside "class_declaration" so that class expressions are also walked as
// classes.
constexpr std::array JAVASCRIPT_CLASS_KINDS{"class_declaration"sv, "class"sv};
constexpr std::array JAVASCRIPT_CALL_KINDS{"call_expression"sv};

// TypeScript and Tsx share the TypeScript grammar and its kinds.
constexpr std::array TYPESCRIPT_FUNCTION_KINDS{
    "function_declaration"sv, "generator_function_declaration"sv, "function_expression"sv,
    "arrow_function"sv, "method_definition"sv, "function_signature"sv,
};
// Enums, interfaces, type aliases and internal modules are listed as class kinds so the walk stops
// at them; enum_kinds and interface_kinds then relabel the first two.
constexpr std::array TYPESCRIPT_CLASS_KINDS{
    "class_declaration"sv, "class"sv, "abstract_class_declaration"sv, "enum_declaration"sv,
    "interface_declaration"sv, "type_alias_declaration"sv, "internal_module"sv,
};
constexpr std::array TYPESCRIPT_CALL_KINDS{"call_expression"sv};
constexpr std::array TYPESCRIPT_ENUM_KINDS{"enum_declaration"sv};
constexpr std::array TYPESCRIPT_INTERFACE_KINDS{"interface_declaration"sv};

// One list serves as the walked decorator kind and as the kind of a function's own decorator
// children.
constexpr std::array DECORATOR_KINDS{"decorator"sv};

// TypeScript and Tsx come from this one builder and differ only in language. Their
// import_from_kinds and imported_name_kinds are empty, so no node in these grammars gets
// KIND_IMPORT_FROM or KIND_IMPORTED_NAME.
LanguageSpec typescript_row(Language language) {
    return {
        .language = language,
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

// Rows must follow Language order, because language_spec indexes by the enum value and each row's
// language field must equal its own position. The JavaScript row leaves decorator_kinds empty but
// keeps decorator_child_kinds, so its decorators are never walk stops yet are still recognised
// around a function.
std::array<LanguageSpec, kLanguageCount> build_language_table() {
    return {
        LanguageSpec{
            .language = Language::Python,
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
        typescript_row(Language::TypeScript),
        typescript_row(Language::Tsx),
    };
}

}  // namespace

std::span<const LanguageSpec, kLanguageCount> language_table() {
    // The grammar pointers come from function calls, so the table cannot be constexpr; a
    // function-local static builds it once, thread-safely, on the first call.
    static const std::array<LanguageSpec, kLanguageCount> table = build_language_table();
    return table;
}

const LanguageSpec& language_spec(Language language) {
    // language is used as an index without a bounds check.
    return language_table()[static_cast<std::size_t>(language)];
}

}  // namespace mivora
