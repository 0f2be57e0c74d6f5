// The definition registry and the strategies that bind a call to its target.
#include "resolve/registry.h"

#include <algorithm>
#include <functional>

namespace mivora {
namespace {

// Confidences of the four strategies, highest first, in the order resolve tries them.
constexpr double kImportMapConfidence = 0.95;
constexpr double kSameModuleConfidence = 0.9;
constexpr double kUniqueNameConfidence = 0.75;
constexpr double kSuffixMatchConfidence = 0.55;

// UTF-8 continuation bytes have the form 10xxxxxx, so they never start a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Leading Unicode scalar values that a and b have in common. Works on bytes:
// the common byte prefix is cut back to the last whole character, then its
// characters are counted by their lead bytes.
std::size_t common_leading_chars(std::string_view a, std::string_view b) {
    const auto diff = std::ranges::mismatch(a, b);
    std::size_t end = static_cast<std::size_t>(diff.in1 - a.begin());
    // The cut is needed only when both strings go on past the mismatch. For example, "é" (C3 A9)
    // against "è" (C3 A8) mismatches at byte 1, a continuation byte, so end drops to 0 and the
    // count is 0.
    if (end < a.size() && end < b.size())
        while (end > 0 && (is_continuation(a[end]) || is_continuation(b[end]))) --end;
    return static_cast<std::size_t>(
        std::count_if(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(end),
                      [](char c) { return !is_continuation(c); }));
}

// qualified begins with project "::" rel_path (no separator after the path).
bool in_module(std::string_view qualified, std::string_view project, std::string_view rel_path) {
    if (!qualified.starts_with(project)) return false;
    qualified.remove_prefix(project.size());
    if (!qualified.starts_with("::")) return false;
    qualified.remove_prefix(2);
    return qualified.starts_with(rel_path);
}

// Mixing the family in gives the same name different hashes in different families. The lookups'
// equality callbacks still compare name and family, so hash collisions are settled there.
std::uint64_t name_hash(std::string_view name, LanguageFamily family) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::uint64_t>(family) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace

// The text after the last '.', then after the last "::" in what remains. For example,
// "pkg::mod.Cls::run" gives "Cls::run", then "run".
std::string_view short_name(std::string_view qualified_name) {
    std::string_view name = qualified_name;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (const auto sep = name.rfind("::"); sep != std::string_view::npos) name.remove_prefix(sep + 2);
    return name;
}

// key views into qualified_name, so it is copied into a new Entry before qualified_name is moved.
// A repeated qualified name is listed again, not merged.
void SymbolRegistry::add(std::string qualified_name, LanguageFamily family) {
    const std::string_view key = short_name(qualified_name);
    // When the name and family are new, the index maps to entries_.size(), which is the slot the
    // push_back below fills. Otherwise pos is the existing entry.
    const auto [pos, added] =
        by_name_.insert(name_hash(key, family), static_cast<std::uint32_t>(entries_.size()),
                        [&](std::uint32_t at) { return entries_[at].family == family && entries_[at].name == key; });
    if (added) entries_.push_back(Entry{std::string(key), family, {}});
    entries_[pos].qualified_names.push_back(std::move(qualified_name));
}

const std::vector<std::string>* SymbolRegistry::candidates(std::string_view name, LanguageFamily family) const {
    const auto pos = by_name_.find(name_hash(name, family), [&](std::uint32_t at) {
        return entries_[at].family == family && entries_[at].name == name;
    });
    return pos ? &entries_[*pos].qualified_names : nullptr;
}

std::optional<Resolution> resolve(std::string_view callee, LanguageFamily family, std::string_view rel_path,
                                  std::string_view caller, std::string_view project,
                                  const std::vector<ImportRecord>& imports,
                                  const SymbolRegistry& registry) {
    // Any strategy needs at least one candidate, so no entry means no resolution.
    const std::vector<std::string>* found = registry.candidates(callee, family);
    if (found == nullptr || found->empty()) return std::nullopt;
    const std::vector<std::string>& candidates = *found;

    // Imports are tried in order: the first that lists callee and whose module text occurs in some
    // candidate decides.
    for (const ImportRecord& import : imports) {
        if (std::ranges::find(import.names, callee) == import.names.end()) continue;
        for (const std::string& candidate : candidates)
            if (candidate.find(import.module) != std::string::npos)
                return Resolution{candidate, "import_map", kImportMapConfidence};
    }

    for (const std::string& candidate : candidates)
        if (in_module(candidate, project, rel_path))
            return Resolution{candidate, "same_module", kSameModuleConfidence};

    if (candidates.size() == 1) return Resolution{candidates.front(), "unique_name", kUniqueNameConfidence};

    // On equal scores the later registration wins, hence >=.
    const std::string* best = nullptr;
    std::size_t best_score = 0;
    for (const std::string& candidate : candidates) {
        const std::size_t score = common_leading_chars(candidate, caller);
        // The first candidate always sets best, so best is never null at the return, given the
        // nonempty check above.
        if (best == nullptr || score >= best_score) {
            best = &candidate;
            best_score = score;
        }
    }
    return Resolution{*best, "suffix_match", kSuffixMatchConfidence};
}

}  // namespace mivora
