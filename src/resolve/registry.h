// The registry of definitions by short name and the four ordered strategies
// that bind a call site to its most likely target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/records.h"
#include "graph/position_index.h"

namespace mivora {

std::string_view short_name(std::string_view qualified_name);

class SymbolRegistry {
public:
    void add(std::string qualified_name);
    // Valid until the next add.
    const std::vector<std::string>* candidates(std::string_view name) const;
private:
    struct Entry {
        std::string name;
        std::vector<std::string> qualified_names;
    };
    std::vector<Entry> entries_;  // in order of first registration
    PositionIndex by_name_;       // into entries_
};

struct Resolution {
    std::string_view target;  // a qualified name held by the registry
    std::string_view strategy;  // "import_map", "same_module", "unique_name", "suffix_match"
    double confidence = 0.0;
};

std::optional<Resolution> resolve(std::string_view callee, std::string_view rel_path,
                                  std::string_view caller, std::string_view project,
                                  const std::vector<ImportRecord>& imports,
                                  const SymbolRegistry& registry);

}  // namespace mivora
