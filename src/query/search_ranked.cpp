// Node search with the best matches first: one search without a limit, the
// matches ordered by fit, then the edge tests until the limit is reached.
#include "query/search_ranked.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/utf8.h"
#include "query/name_match.h"
#include "store/graph_store.h"

namespace mivora {

unsigned search_rank(const Node& node, std::string_view text, std::string_view lower_text) {
    return static_cast<unsigned>(name_fit(node.name, text, lower_text)) * 2 + (is_definition(node.label) ? 0 : 1);
}

NameFit name_fit(std::string_view name, std::string_view text, std::string_view lower_text) {
    if (name == text) return NameFit::Exact;
    const std::string lower_name = to_lower_full(name);
    if (lower_name == lower_text) return NameFit::ExactAnyCase;
    if (!lower_text.empty() && lower_name.starts_with(lower_text)) return NameFit::Prefix;
    return NameFit::Other;
}

Result<std::vector<Node>> search_nodes_ranked(GraphStore& store, const SearchQuery& query,
                                              const Interrupt& interrupt) {
    const std::uint32_t limit = query.limit.value_or(kDefaultSearchLimit);
    if (query.query.empty() || limit == 0) return search_nodes(store, query, interrupt);

    // Every node that passes the tests of the node itself, in store order
    // (ascending qualified name); the edge tests read other tables, so they
    // run only on as many of the ordered matches as the answer needs.
    SearchQuery node_tests = query;
    node_tests.limit = std::numeric_limits<std::uint32_t>::max();
    node_tests.max_degree.reset();
    node_tests.relationship.reset();
    auto found = search_nodes(store, node_tests, interrupt);
    if (!found) return found;

    const std::string lower_text = to_lower_full(query.query);
    std::vector<std::pair<unsigned, std::size_t>> order;  // (fit key, position in store order)
    order.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i)
        order.emplace_back(search_rank((*found)[i], query.query, lower_text), i);
    std::sort(order.begin(), order.end());

    InterruptPoll poll(interrupt);
    std::vector<Node> ranked;
    for (const auto& [key, position] : order) {
        if (ranked.size() == limit) break;
        if (poll.stop()) return std::unexpected(CoreError::interrupted());
        Node& node = (*found)[position];
        if (passes_edge_tests(store, node.id, query)) ranked.push_back(std::move(node));
    }
    return ranked;
}

}  // namespace mivora
