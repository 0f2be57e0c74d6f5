// Per-grammar lookup tables derived once from a LanguageSpec: for every node
// symbol of the grammar, which kind lists its name is in, and the field ids
// the walk asks for. Testing a node is then one array read instead of string
// comparisons against every list.
#pragma once

#include <cstdint>
#include <vector>

#include <tree_sitter/api.h>

#include "extract/language.h"

namespace mivora {

enum KindFlag : std::uint16_t {
    KIND_DECORATOR = 1u << 0,       // in decorator_kinds
    KIND_FUNCTION = 1u << 1,        // in function_kinds
    KIND_CLASS = 1u << 2,           // in class_kinds
    KIND_CALL = 1u << 3,            // in call_kinds
    KIND_IMPORT_FROM = 1u << 4,     // in import_from_kinds
    KIND_DECORATOR_NODE = 1u << 5,  // in decorator_child_kinds
    KIND_ENUM = 1u << 6,            // in enum_kinds
    KIND_INTERFACE = 1u << 7,       // in interface_kinds
    KIND_IMPORTED_NAME = 1u << 8,   // in imported_name_kinds
};

struct GrammarTables {
    // Indexed by the symbol that ts_node_symbol reports. Symbols that share a
    // name share their flags, so this matches comparing ts_node_type texts.
    std::vector<std::uint16_t> kind_flags;
    // kind_flags of the kinds the walk handles (decorators, functions,
    // classes, calls, from-imports), 0 for the rest: the walk stops only at
    // these. The other flags only describe nodes the walk is already at.
    std::vector<std::uint16_t> walk_flags;
    TSFieldId name_field = 0;  // the ids of the row's field names, 0 where the grammar lacks one
    TSFieldId function_field = 0;
    TSFieldId module_name_field = 0;

    std::uint16_t flags(TSSymbol symbol) const {
        return symbol < kind_flags.size() ? kind_flags[symbol] : std::uint16_t{0};
    }
};

GrammarTables build_grammar_tables(const LanguageSpec& kinds);

// The symbol tables of a language, built on first use and shared read-only.
const GrammarTables& grammar_tables(Language language);

}  // namespace mivora
