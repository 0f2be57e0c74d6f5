// The similarity pass: SIMILAR_TO edges between same-named definitions.
#include "enrich/similarity.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"

namespace mivora::similarity {
namespace {

// The name without a "test_" prefix or "_test" suffix, lower-cased: a
// function and its test share it.
std::string similarity_key(std::string_view name) {
    if (name.size() > 4 && name.starts_with("test_")) {
        name.remove_prefix(5);
        // The suffix counts only when the whole name is at least 10 bytes,
        // so that it does not overlap the prefix.
        if (name.size() + 5 >= 10 && name.ends_with("_test")) name.remove_suffix(5);
    } else if (name.size() > 4 && name.ends_with("_test")) {
        name.remove_suffix(5);
    }
    return to_lower_full(name);
}

struct Member {
    std::uint64_t id;
    std::uint32_t file;  // 0 for a node without a file path
};

// The edges a group would make: every pair of members in different files,
// or only its first member's to the later ones in other files.
struct GroupEdges {
    std::size_t complete = 0;
    std::size_t star = 0;
};

struct LinkPlan {
    std::vector<bool> as_star;  // by group
    std::size_t edges = 0;
};

// Which groups are linked as stars: none while the complete groups fit the
// budget; else the largest (most pairs; on a tie, the one whose first member
// comes first), one at a time, until the total fits. When all are stars and
// the total still exceeds the budget, it stays so: a star has fewer edges
// than members, so the total is below the number of functions and methods.
LinkPlan plan_links(const std::vector<GroupEdges>& counts, std::size_t budget) {
    LinkPlan plan{std::vector<bool>(counts.size(), false), 0};
    for (const GroupEdges& count : counts) plan.edges += count.complete;
    if (plan.edges <= budget) return plan;
    std::vector<std::uint32_t> shrinking;  // the groups a star makes smaller
    for (std::uint32_t g = 0; g < counts.size(); ++g)
        if (counts[g].star < counts[g].complete) shrinking.push_back(g);
    std::ranges::sort(shrinking, [&](std::uint32_t a, std::uint32_t b) {
        if (counts[a].complete != counts[b].complete) return counts[a].complete > counts[b].complete;
        return a < b;  // groups are numbered in the order of their first member
    });
    for (const std::uint32_t g : shrinking) {
        if (plan.edges <= budget) break;
        plan.edges -= counts[g].complete - counts[g].star;
        plan.as_star[g] = true;
    }
    return plan;
}

}  // namespace

PassEnd link_same_names(CodeGraph& graph, InterruptPoll& poll, std::size_t edge_budget) {
    std::unordered_map<std::string_view, std::uint32_t> file_numbers;
    std::unordered_map<std::string, std::uint32_t> group_numbers;
    std::vector<std::vector<Member>> groups;  // in the order of their first member
    for (const Node& node : graph.nodes()) {
        if (poll.stop()) return PassEnd::Interrupted;
        if (node.label != NodeLabel::Function && node.label != NodeLabel::Method) continue;
        std::uint32_t file = 0;
        if (node.file_path)
            file = file_numbers.try_emplace(*node.file_path, static_cast<std::uint32_t>(file_numbers.size() + 1))
                       .first->second;
        const auto [group, added] =
            group_numbers.try_emplace(similarity_key(node.name), static_cast<std::uint32_t>(groups.size()));
        if (added) groups.emplace_back();
        groups[group->second].push_back(Member{node.id, file});
    }

    // Frequent names yield millions of pairs: every edge is counted before
    // room is made for it, without visiting the pairs (a member pairs with
    // every earlier one in another file).
    std::vector<GroupEdges> counts(groups.size());
    std::unordered_map<std::uint32_t, std::size_t> earlier_in_file;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        earlier_in_file.clear();
        for (std::size_t j = 0; j < group.size(); ++j) {
            if (poll.stop()) return PassEnd::Interrupted;
            counts[g].complete += j - earlier_in_file[group[j].file]++;
            counts[g].star += j > 0 && group[j].file != group[0].file;
        }
    }
    const LinkPlan plan = plan_links(counts, edge_budget);
    graph.reserve_edges(plan.edges, /*indexed=*/false);

    // Each pair is made once, and only here are SIMILAR_TO edges made.
    const auto link = [&](std::uint64_t earlier, std::uint64_t later) {
        graph.append_new_edge(Edge{earlier, later, EdgeType::SimilarTo, std::nullopt, {}});
    };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (poll.stop()) return PassEnd::Interrupted;
            if (plan.as_star[g]) {
                if (i > 0 && group[i].file != group[0].file) link(group[0].id, group[i].id);
                continue;
            }
            for (std::size_t j = i + 1; j < group.size(); ++j)
                if (group[i].file != group[j].file) link(group[i].id, group[j].id);
        }
    }
    return PassEnd::Finished;
}

PassEnd run(CodeGraph& graph, InterruptPoll& poll) { return link_same_names(graph, poll, kEdgeBudget); }

}  // namespace mivora::similarity
