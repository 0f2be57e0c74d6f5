// The language tables: classification by extension and display names (file kinds), kind lists and grammars.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "check.h"
#include "extract/language.h"

using namespace mivora;

namespace {

// Turns an optional language into text so that failures print readably. It returns "?" for a value
// outside the four listed enumerators.
std::string show_language(std::optional<Language> language) {
    if (!language) return "none";
    switch (*language) {
        case Language::Python: return "Python";
        case Language::JavaScript: return "JavaScript";
        case Language::TypeScript: return "TypeScript";
        case Language::Tsx: return "Tsx";
    }
    return "?";
}

// Quoting lets an empty extension print as '' and stay distinct from none.
std::string show_extension(std::optional<std::string_view> extension) {
    return extension ? "'" + std::string(*extension) + "'" : "none";
}

// Copies the string_view span into owned strings so it can be compared with braced vector
// literals.
std::vector<std::string> kinds(std::span<const std::string_view> list) {
    return {list.begin(), list.end()};
}

}  // namespace

TEST(classifies_paths_by_extension) {
    struct Case {
        std::string_view path;
        std::optional<Language> expected;
    };
    // Extensions match by exact case, and .pyi, .mts and .cts are not classified. A final
    // component that is only a dot plus an extension has no extension, but ".config.py" and "..py"
    // do. Trailing "/" and "/." are skipped, while "/.." is not treated as a name. Only the last
    // extension counts, so "archive.py.gz" is unclassified.
    const Case cases[] = {
        {"src/app.py", Language::Python},
        {"src/App.PY", std::nullopt},
        {"stubs/app.pyi", std::nullopt},
        {"web/index.jsx", Language::JavaScript},
        {"lib/a.mjs", Language::JavaScript},
        {"lib/b.cjs", Language::JavaScript},
        {"x.js", Language::JavaScript},
        {"a.Js", std::nullopt},
        {"ui/Button.tsx", Language::Tsx},
        {"types/global.d.ts", Language::TypeScript},
        {"a.mts", std::nullopt},
        {"a.cts", std::nullopt},
        {".py", std::nullopt},
        {"dir/.py", std::nullopt},
        {".config.py", Language::Python},
        {"..py", Language::Python},
        {"Makefile", std::nullopt},
        {"README", std::nullopt},
        {"archive.py.gz", std::nullopt},
        {"pkg/mod.py/", Language::Python},
        {"pkg/mod.py/.", Language::Python},
        {"pkg/mod.py/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"x.\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.path) + " -> " + show_language(language_for_path(c.path));
        CHECK_EQ(label, std::string(c.path) + " -> " + show_language(c.expected));
    }
}

TEST(extension_of_the_final_component) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> expected;
    };
    // Only the last dot of the final component counts: "dir.d/file" has none, and "trailing." has
    // an empty one. A leading dot alone does not start an extension. A non-ASCII byte comes back
    // unchanged.
    const Case cases[] = {
        {"archive.tar.gz", "gz"}, {"dir.d/file", std::nullopt}, {".py", std::nullopt},
        {".config.py", "py"},     {"trailing.", ""},            {"a/b/c.TXT", "TXT"},
        {"..", std::nullopt},     {"x.\xff", "\xff"},
    };
    for (const Case& c : cases) {
        CHECK_EQ(std::string(c.path) + " -> " + show_extension(path_extension(c.path)),
                 std::string(c.path) + " -> " + show_extension(c.expected));
    }
}

TEST(display_names_group_typescript_flavours) {
    CHECK(language_display_name("py") == std::optional<std::string_view>("Python"));
    CHECK(language_display_name("js") == std::optional<std::string_view>("JavaScript"));
    CHECK(language_display_name("ts") == std::optional<std::string_view>("TypeScript"));
    // "ts" and "tsx" share one display name. "jsx", "mjs" and "cjs" get none, even though the
    // first test classifies them as JavaScript.
    CHECK(language_display_name("tsx") == std::optional<std::string_view>("TypeScript"));
    for (std::string_view other : {"jsx", "mjs", "cjs", "PY", "pyi", ""}) {
        CHECK(!language_display_name(other));
    }
}

TEST(spec_tables_hold_the_listed_kinds) {
    const LanguageSpec& python = language_spec(Language::Python);
    CHECK(kinds(python.function_kinds) == std::vector<std::string>{"function_definition"});
    CHECK(kinds(python.class_kinds) == std::vector<std::string>{"class_definition"});
    CHECK(kinds(python.call_kinds) == std::vector<std::string>{"call"});
    CHECK(kinds(python.import_from_kinds) == std::vector<std::string>{"import_from_statement"});
    CHECK(kinds(python.decorator_kinds) == std::vector<std::string>{"decorator"});

    const LanguageSpec& javascript = language_spec(Language::JavaScript);
    // The double parentheses keep the commas inside the braced list from splitting the CHECK
    // macro's argument.
    CHECK((kinds(javascript.function_kinds) ==
           std::vector<std::string>{"function_declaration", "generator_function_declaration",
                                    "function_expression", "arrow_function", "method_definition"}));
    CHECK((kinds(javascript.class_kinds) == std::vector<std::string>{"class_declaration", "class"}));
    CHECK(kinds(javascript.call_kinds) == std::vector<std::string>{"call_expression"});
    // JavaScript lists no import-from or decorator kinds, while Python and TypeScript have
    // decorators.
    CHECK(javascript.import_from_kinds.empty());
    CHECK(javascript.decorator_kinds.empty());

    const LanguageSpec& typescript = language_spec(Language::TypeScript);
    // TypeScript keeps the five JavaScript function kinds in the same order and adds
    // function_signature.
    CHECK((kinds(typescript.function_kinds) ==
           std::vector<std::string>{"function_declaration", "generator_function_declaration",
                                    "function_expression", "arrow_function", "method_definition",
                                    "function_signature"}));
    // TypeScript class kinds also cover enums, interfaces, type aliases and internal modules, so
    // these are treated as class-like nodes.
    CHECK((kinds(typescript.class_kinds) ==
           std::vector<std::string>{"class_declaration", "class", "abstract_class_declaration", "enum_declaration",
                                    "interface_declaration", "type_alias_declaration", "internal_module"}));
    CHECK(kinds(typescript.call_kinds) == std::vector<std::string>{"call_expression"});
    CHECK(typescript.import_from_kinds.empty());
    CHECK(kinds(typescript.decorator_kinds) == std::vector<std::string>{"decorator"});
}

TEST(tsx_shares_the_typescript_kinds_and_grammar) {
    const LanguageSpec& tsx = language_spec(Language::Tsx);
    const LanguageSpec& typescript = language_spec(Language::TypeScript);
    CHECK(tsx.grammar == typescript.grammar);
    // Each element is a pointer to a member of LanguageSpec, so one loop can walk every kind list.
    for (const auto list : {&LanguageSpec::function_kinds, &LanguageSpec::class_kinds, &LanguageSpec::call_kinds,
                            &LanguageSpec::import_from_kinds, &LanguageSpec::decorator_kinds,
                            &LanguageSpec::decorator_child_kinds, &LanguageSpec::enum_kinds,
                            &LanguageSpec::interface_kinds, &LanguageSpec::imported_name_kinds}) {
        // Comparing data() pointers shows the Tsx row refers to the very same arrays as
        // TypeScript, not equal copies.
        CHECK((tsx.*list).data() == (typescript.*list).data());
        CHECK((tsx.*list).size() == (typescript.*list).size());
    }
    // Python, JavaScript and TypeScript each have their own grammar, and Tsx reuses TypeScript's.
    CHECK(language_spec(Language::Python).grammar != language_spec(Language::JavaScript).grammar);
    CHECK(language_spec(Language::JavaScript).grammar != language_spec(Language::TypeScript).grammar);
}

TEST(rows_are_indexed_by_their_language) {
    const auto table = language_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Each row's language, cast to an integer, equals its position, and language_spec returns
        // that row itself.
        CHECK_EQ(static_cast<std::size_t>(table[i].language), i);
        CHECK(&language_spec(table[i].language) == &table[i]);
    }
    const auto kinds = file_kind_table();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The file-kind table follows the same ordering, with the enum value as its index.
        CHECK_EQ(static_cast<std::size_t>(kinds[i].language), i);
        // Every extension classifies as its own row, and the listed ones
        // name the row's language.
        for (const std::string_view extension : kinds[i].extensions) {
            // Any listed extension after "a." must classify as the row's own language.
            CHECK(language_for_path("a." + std::string(extension)) == kinds[i].language);
        }
        for (const std::string_view extension : kinds[i].display_extensions) {
            CHECK(language_display_name(extension) == std::optional<std::string_view>(kinds[i].display_name));
        }
    }
}

TEST(grammars_are_accepted_by_the_runtime) {
    // Tsx is left out because it shares TypeScript's grammar pointer, as the earlier test checks.
    for (Language language : {Language::Python, Language::JavaScript, Language::TypeScript}) {
        const TSLanguage* grammar = language_spec(language).grammar;
        CHECK(grammar != nullptr);
        const std::uint32_t version = ts_language_abi_version(grammar);
        // The grammar's ABI version must lie between the oldest version the linked tree-sitter
        // runtime accepts and the newest one it supports.
        CHECK(version >= TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
        CHECK(version <= TREE_SITTER_LANGUAGE_VERSION);
        TSParser* parser = ts_parser_new();
        // ts_parser_set_language fails on an incompatible grammar. Each parser is deleted before
        // the next language is tried.
        CHECK(ts_parser_set_language(parser, grammar));
        ts_parser_delete(parser);
    }
}

CHECK_MAIN
