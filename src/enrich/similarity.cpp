// The similarity pass: SIMILAR_TO edges between same-named definitions.
#include "enrich/similarity.h"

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

// The pairs of members in different files, each from the earlier member.
template <class Visit>
void for_each_pair(const std::vector<Member>& group, Visit visit) {
    for (std::size_t i = 0; i < group.size(); ++i)
        for (std::size_t j = i + 1; j < group.size(); ++j)
            if (group[i].file != group[j].file) visit(group[i].id, group[j].id);
}

}  // namespace

void run(CodeGraph& graph) {
    std::unordered_map<std::string_view, std::uint32_t> file_numbers;
    std::unordered_map<std::string, std::uint32_t> group_numbers;
    std::vector<std::vector<Member>> groups;  // in the order of their first member
    for (const Node& node : graph.nodes()) {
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

    // Frequent names yield millions of pairs: room for all of them first,
    // counted without visiting them (a member pairs with every earlier one
    // in another file).
    std::size_t pairs = 0;
    std::unordered_map<std::uint32_t, std::size_t> earlier_in_file;
    for (const auto& group : groups) {
        earlier_in_file.clear();
        for (std::size_t j = 0; j < group.size(); ++j) pairs += j - earlier_in_file[group[j].file]++;
    }
    graph.reserve_edges(pairs);

    for (const auto& group : groups)
        for_each_pair(group, [&](std::uint64_t earlier, std::uint64_t later) {
            graph.add_edge(Edge{earlier, later, EdgeType::SimilarTo, std::nullopt, {}});
        });
}

}  // namespace mivora::similarity
