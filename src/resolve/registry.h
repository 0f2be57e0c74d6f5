// The registry of definitions by short name and the four ordered strategies
// that bind a call site to its most likely target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extract/extract.h"

namespace mivora {

std::string_view short_name(std::string_view qualified_name);

class SymbolRegistry {
public:
    void add(std::string qualified_name);
    const std::vector<std::string>* candidates(std::string_view name) const;
private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> by_name_;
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
