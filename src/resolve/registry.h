// The registry of definitions by short name and language family, and the four
// ordered strategies that bind a call site to its most likely target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/file_kind.h"
#include "extract/records.h"
#include "graph/position_index.h"

namespace mivora {

std::string_view short_name(std::string_view qualified_name);

// Definitions are listed per family, so that a call sees only candidates it
// can reach and every strategy (unique_name above all) counts those alone.
class SymbolRegistry {
public:
    void add(std::string qualified_name, LanguageFamily family);
    // The family's definitions of that short name in registration order.
    // Valid until the next add.
    const std::vector<std::string>* candidates(std::string_view name, LanguageFamily family) const;
private:
    struct Entry {
        std::string name;
        LanguageFamily family;
        std::vector<std::string> qualified_names;
    };
    std::vector<Entry> entries_;  // in order of first registration
    PositionIndex by_name_;       // into entries_, by name and family
};

struct Resolution {
    std::string_view target;  // a qualified name held by the registry
    std::string_view strategy;  // "import_map", "same_module", "unique_name", "suffix_match"
    double confidence = 0.0;
};

// callee is resolved among the definitions of family, the calling file's.
std::optional<Resolution> resolve(std::string_view callee, LanguageFamily family, std::string_view rel_path,
                                  std::string_view caller, std::string_view project,
                                  const std::vector<ImportRecord>& imports,
                                  const SymbolRegistry& registry);

}  // namespace mivora
