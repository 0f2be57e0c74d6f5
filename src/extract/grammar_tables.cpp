#include "extract/grammar_tables.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

namespace mivora {
namespace {

bool contains(std::span<const std::string_view> kinds, std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

TSFieldId field_id(const TSLanguage* grammar, std::string_view name) {
    return ts_language_field_id_for_name(grammar, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace

GrammarTables build_grammar_tables(const LanguageSpec& kinds) {
    GrammarTables tables;
    const std::uint32_t count = ts_language_symbol_count(kinds.grammar);
    tables.kind_flags.assign(count, 0);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        const char* raw = ts_language_symbol_name(kinds.grammar, static_cast<TSSymbol>(symbol));
        if (raw == nullptr) continue;
        const std::string_view kind(raw, std::strlen(raw));
        std::uint16_t flags = 0;
        if (contains(kinds.decorator_kinds, kind)) flags |= KIND_DECORATOR;
        if (contains(kinds.function_kinds, kind)) flags |= KIND_FUNCTION;
        if (contains(kinds.class_kinds, kind)) flags |= KIND_CLASS;
        if (contains(kinds.call_kinds, kind)) flags |= KIND_CALL;
        if (contains(kinds.import_from_kinds, kind)) flags |= KIND_IMPORT_FROM;
        if (kind == "decorator") flags |= KIND_DECORATOR_NODE;
        if (kind == "enum_declaration") flags |= KIND_ENUM;
        if (kind == "interface_declaration") flags |= KIND_INTERFACE;
        if (kind == "identifier" || kind == "aliased_import" || kind == "dotted_name") {
            flags |= KIND_IMPORTED_NAME;
        }
        tables.kind_flags[symbol] = flags;
    }
    constexpr std::uint16_t handled = KIND_DECORATOR | KIND_FUNCTION | KIND_CLASS | KIND_CALL | KIND_IMPORT_FROM;
    tables.walk_flags = tables.kind_flags;
    for (std::uint16_t& flags : tables.walk_flags)
        if (!(flags & handled)) flags = 0;
    tables.name_field = field_id(kinds.grammar, "name");
    tables.function_field = field_id(kinds.grammar, "function");
    tables.module_name_field = field_id(kinds.grammar, "module_name");
    return tables;
}

const GrammarTables& grammar_tables(Language language) {
    static const GrammarTables python = build_grammar_tables(language_spec(Language::Python));
    static const GrammarTables javascript = build_grammar_tables(language_spec(Language::JavaScript));
    static const GrammarTables typescript = build_grammar_tables(language_spec(Language::TypeScript));
    switch (language) {
        case Language::Python: return python;
        case Language::JavaScript: return javascript;
        case Language::TypeScript:
        case Language::Tsx: return typescript;
    }
    return python;
}

}  // namespace mivora
