// Builds the per-grammar symbol flags and field ids from a row of the
// language table.
#include "extract/grammar_tables.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

namespace mivora {
namespace {

// A linear search is enough: the longest kind list has seven entries, and it runs only while the
// tables are built.
bool contains(std::span<const std::string_view> kinds, std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The runtime gives 0 for a name the grammar has no field for, which GrammarTables keeps to mean
// the field is absent.
TSFieldId field_id(const TSLanguage* grammar, std::string_view name) {
    return ts_language_field_id_for_name(grammar, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace

GrammarTables build_grammar_tables(const LanguageSpec& kinds) {
    GrammarTables tables;
    const std::uint32_t count = ts_language_symbol_count(kinds.grammar);
    // Every symbol starts with no flags, and the vector has exactly the grammar's symbol count,
    // which flags() uses as its bound.
    tables.kind_flags.assign(count, 0);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        const char* raw = ts_language_symbol_name(kinds.grammar, static_cast<TSSymbol>(symbol));
        // A symbol with no name keeps flags 0.
        if (raw == nullptr) continue;
        const std::string_view kind(raw, std::strlen(raw));
        std::uint16_t flags = 0;
        // A kind in several lists gets every matching flag: TypeScript "enum_declaration" is in
        // class_kinds and enum_kinds, so it gets KIND_CLASS | KIND_ENUM.
        if (contains(kinds.decorator_kinds, kind)) flags |= KIND_DECORATOR;
        if (contains(kinds.function_kinds, kind)) flags |= KIND_FUNCTION;
        if (contains(kinds.class_kinds, kind)) flags |= KIND_CLASS;
        if (contains(kinds.call_kinds, kind)) flags |= KIND_CALL;
        if (contains(kinds.import_from_kinds, kind)) flags |= KIND_IMPORT_FROM;
        if (contains(kinds.decorator_child_kinds, kind)) flags |= KIND_DECORATOR_NODE;
        if (contains(kinds.enum_kinds, kind)) flags |= KIND_ENUM;
        if (contains(kinds.interface_kinds, kind)) flags |= KIND_INTERFACE;
        if (contains(kinds.imported_name_kinds, kind)) flags |= KIND_IMPORTED_NAME;
        tables.kind_flags[symbol] = flags;
    }
    // Only these five kinds make the walk stop. Python "identifier" has only KIND_IMPORTED_NAME
    // (0x100), so its walk entry becomes 0, while Python "decorator" keeps 0x21 (KIND_DECORATOR |
    // KIND_DECORATOR_NODE).
    constexpr std::uint16_t handled = KIND_DECORATOR | KIND_FUNCTION | KIND_CLASS | KIND_CALL | KIND_IMPORT_FROM;
    tables.walk_flags = tables.kind_flags;
    for (std::uint16_t& flags : tables.walk_flags)
        if (!(flags & handled)) flags = 0;
    tables.name_field = field_id(kinds.grammar, kinds.name_field);
    tables.function_field = field_id(kinds.grammar, kinds.function_field);
    tables.module_name_field = field_id(kinds.grammar, kinds.module_name_field);
    return tables;
}

const GrammarTables& grammar_tables(Language language) {
    // Built once and never destroyed: a process may exit while extraction
    // workers of a run on another thread still read them.
    static const std::array<GrammarTables, kLanguageCount>& tables = *[] {
        // The heap array is reached through a function-local static reference, so construction
        // happens once under the language's thread-safe static initialisation, and no destructor
        // ever runs.
        auto* built = new std::array<GrammarTables, kLanguageCount>();
        for (const LanguageSpec& row : language_table()) {
            (*built)[static_cast<std::size_t>(row.language)] = build_grammar_tables(row);
        }
        return built;
    }();
    // language is used as an index without a bounds check, so it must be a valid Language value.
    return tables[static_cast<std::size_t>(language)];
}

}  // namespace mivora
