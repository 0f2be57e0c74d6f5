// Matching names typed by a person against the stored nodes: one scan, the
// label ranking, the resolution rules and the nearest names.
#include "query/name_match.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_set>

#include "core/utf8.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

// By NodeLabel discriminant: Project, Folder, File, Function, Method, Class,
// Interface, Struct, Enum, Variable, Route, Test.
constexpr std::array<int, kNodeLabelCount> kLabelRank = {3, 3, 3, 0, 1, 2, 3, 3, 3, 3, 3, 3};
constexpr int kRankCount = 4;

bool ends_with_after(std::string_view text, std::string_view tail, char before) {
    return text.size() > tail.size() && text.ends_with(tail) && text[text.size() - tail.size() - 1] == before;
}

bool ends_with_after(std::string_view text, std::string_view tail, std::string_view before) {
    return text.size() > tail.size() + before.size() && text.ends_with(tail) &&
           text.substr(text.size() - tail.size() - before.size(), before.size()) == before;
}

bool matches_exactly(const NodeView& node, std::string_view name, ExactName rule) {
    if (node.name == name) return true;
    if (rule == ExactName::Name) return false;
    const std::string_view qualified = node.qualified_name;
    if (ends_with_after(qualified, name, "::")) return true;
    const bool qualified_name = name.find("::") != std::string_view::npos;
    if (qualified_name) return ends_with_after(qualified, name, '/');
    return name.find('.') != std::string_view::npos && ends_with_after(qualified, name, '.');
}

// The first keep candidates by rank, then in the order offered: one bucket
// per rank, each full at keep, merged at the end.
class RankedCandidates {
public:
    explicit RankedCandidates(std::size_t keep) : keep_(keep) {}

    void offer(const NodeView& node) {
        ++total_;
        if (is_definition(node.label)) ++definitions_;
        auto& bucket = buckets_[static_cast<std::size_t>(label_rank(node.label))];
        if (bucket.size() >= keep_) return;
        bucket.push_back(NameCandidate{std::string(node.qualified_name), node.label,
                                       node.file_path ? std::optional<std::string>(*node.file_path) : std::nullopt,
                                       node.line_start});
    }
    std::uint64_t total() const { return total_; }
    std::uint64_t definitions() const { return definitions_; }

    std::vector<NameCandidate> take() {
        std::vector<NameCandidate> best;
        for (auto& bucket : buckets_)
            for (NameCandidate& candidate : bucket) {
                if (best.size() == keep_) return best;
                best.push_back(std::move(candidate));
            }
        return best;
    }

private:
    std::size_t keep_;
    std::uint64_t total_ = 0;
    std::uint64_t definitions_ = 0;
    std::array<std::vector<NameCandidate>, kRankCount> buckets_;
};

// The part of a name that node names are compared with: after the last "::"
// or ".".
std::string_view last_component(std::string_view name) {
    const std::size_t colons = name.rfind("::");
    if (colons != std::string_view::npos) name.remove_prefix(colons + 2);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) name.remove_prefix(dot + 1);
    return name;
}

// Levenshtein distance of a and b over bytes, or limit + 1 once it must
// exceed limit: a row whose smallest cell is past the limit ends the work.
std::size_t bounded_distance(std::string_view a, std::string_view b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t smallest = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
            smallest = std::min(smallest, row[j]);
        }
        if (smallest > limit) return limit + 1;
    }
    return row[b.size()];
}

// Edits allowed for a name of this many bytes: a third of it, at least one,
// at most four, so that short names do not suggest everything.
std::size_t edit_limit(std::size_t length) { return std::clamp<std::size_t>(length / 3, 1, 4); }

Result<NameResolution> found(GraphStore& store, const std::string& qualified_name) {
    auto node = store.get_node(qualified_name);
    if (!node) return std::unexpected(std::move(node.error()));
    NameResolution resolution;
    if (*node) {
        resolution.outcome = NameOutcome::Found;
        resolution.node = std::move(**node);
    }
    return resolution;
}

// A path as a person types it, relative to the repository root: without
// leading "./" and trailing "/".
std::string_view relative_path(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// The File node a relative path names in project, else (for a path typed
// with a "/", which no definition's name holds: app/api, app/) its Folder
// node; Unknown when neither exists.
Result<NameResolution> found_by_path(GraphStore& store, std::string_view project, std::string_view typed) {
    const std::string_view path = relative_path(typed);
    auto file = found(store, std::string(project) + "::" + std::string(path) + "::__file__");
    if (!file || file->outcome == NameOutcome::Found || typed.find('/') == std::string_view::npos) return file;
    return found(store, std::string(project) + "::__folder__::" + std::string(path));
}

}  // namespace

int label_rank(NodeLabel label) { return kLabelRank[static_cast<std::size_t>(label)]; }

bool is_definition(NodeLabel label) {
    switch (label) {
        case NodeLabel::Project:
        case NodeLabel::Folder:
        case NodeLabel::File:
        case NodeLabel::Route: return false;
        default: return true;
    }
}

Result<NameMatches> match_node_names(GraphStore& store, std::string_view name, ExactName rule, std::size_t keep) {
    // Exact matches win; only without any does a case-insensitive part of a
    // name count, so that test stops once an exact match is seen.
    const std::string needle = to_lower_full(name);
    RankedCandidates exact(keep), partial(keep);
    std::vector<std::string> projects;
    auto scanned = store.visit_nodes([&](const NodeView& node) {
        if (node.label == NodeLabel::Project) projects.emplace_back(node.qualified_name);
        if (matches_exactly(node, name, rule))
            exact.offer(node);
        else if (exact.total() == 0 && to_lower_full(node.name).find(needle) != std::string::npos)
            partial.offer(node);
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    NameMatches matches;
    matches.exact = exact.total() > 0;
    RankedCandidates& chosen = matches.exact ? exact : partial;
    matches.total = chosen.total();
    matches.definitions = chosen.definitions();
    matches.best = chosen.take();
    matches.projects = std::move(projects);
    return matches;
}

Result<NameResolution> resolve_node_name(GraphStore& store, std::string_view name,
                                         std::optional<std::string_view> project) {
    const bool qualified = name.find("::") != std::string_view::npos;
    // A route's qualified name ("route:GET:/cart") has single colons, which
    // no definition's name holds: it is looked up as it stands too.
    if (qualified || name.find(':') != std::string_view::npos) {
        for (const std::string& full :
             {std::string(name), project ? std::string(*project) + "::" + std::string(name) : std::string()}) {
            if (full.empty()) continue;
            auto direct = found(store, full);
            if (!direct || direct->outcome == NameOutcome::Found) return direct;
        }
    }

    // A relative path names its file (app/models.py) before any node that
    // is merely named so.
    if (!qualified && project) {
        auto by_path = found_by_path(store, *project, name);
        if (!by_path || by_path->outcome == NameOutcome::Found) return by_path;
    }

    // Every ambiguous candidate is kept when the name is qualified, so that
    // the one relative to an unnamed project can be picked out of them.
    const std::size_t keep = qualified && !project ? static_cast<std::size_t>(-1) : kShownCandidates;
    auto matches = match_node_names(store, name, ExactName::NameOrTail, keep);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!project) {
        for (const std::string& project_name : matches->projects) {
            if (!qualified) {
                auto by_path = found_by_path(store, project_name, name);
                if (!by_path || by_path->outcome == NameOutcome::Found) return by_path;
                continue;
            }
            const std::string full = project_name + "::" + std::string(name);
            for (const NameCandidate& candidate : matches->best)
                if (candidate.qualified_name == full) return found(store, full);
        }
    }
    NameResolution resolution;
    if (matches->total == 1) return found(store, matches->best.front().qualified_name);
    if (matches->definitions == 1) {
        for (const NameCandidate& candidate : matches->best)
            if (is_definition(candidate.label)) return found(store, candidate.qualified_name);
    }
    if (matches->total > 1) {
        resolution.outcome = NameOutcome::Ambiguous;
        resolution.total = matches->total;
        resolution.candidates = std::move(matches->best);
        if (resolution.candidates.size() > kShownCandidates) resolution.candidates.resize(kShownCandidates);
        return resolution;
    }
    auto nearest = nearest_node_names(store, name, kNearestNames);
    if (!nearest) return std::unexpected(std::move(nearest.error()));
    resolution.nearest = std::move(*nearest);
    return resolution;
}

Result<std::vector<std::string>> nearest_node_names(GraphStore& store, std::string_view name, std::size_t count) {
    const std::string wanted = to_lower_full(last_component(name));
    const std::size_t limit = edit_limit(wanted.size());
    struct Near {
        std::size_t distance;
        std::string name;
    };
    std::vector<Near> near;
    std::unordered_set<std::string> seen;
    auto scanned = store.visit_nodes([&](const NodeView& node) {
        // A cheap test before lowering the name: lowering changes a length by
        // a byte or so per changed character, which the slack covers.
        const std::size_t length = node.name.size();
        if ((length > wanted.size() ? length - wanted.size() : wanted.size() - length) > limit * 4) return;
        const std::string lower = to_lower_full(node.name);
        const std::size_t distance = bounded_distance(wanted, lower, limit);
        if (distance > limit || !seen.emplace(node.name).second) return;
        near.push_back(Near{distance, std::string(node.name)});
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    std::sort(near.begin(), near.end(),
              [](const Near& a, const Near& b) { return std::tie(a.distance, a.name) < std::tie(b.distance, b.name); });
    std::vector<std::string> names;
    for (std::size_t i = 0; i < near.size() && names.size() < count; ++i) names.push_back(std::move(near[i].name));
    return names;
}

}  // namespace mivora
