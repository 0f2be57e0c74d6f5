// Node search with the best matches of the text first: the nodes that
// search_nodes finds, ordered by how their short name meets the text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "query/search.h"

namespace mivora {

class GraphStore;

// How a node's short name meets the searched text, best first.
enum class NameFit : std::uint8_t {
    Exact,         // the name is the text
    ExactAnyCase,  // the name is the text in another letter case
    Prefix,        // the name starts with the text, in any letter case
    Other,         // the text lies elsewhere in the name or qualified name
};

// lower_text is the full lower-casing of text.
NameFit name_fit(std::string_view name, std::string_view text, std::string_view lower_text);

// The rank of a node found for text, smaller first: its name_fit, then
// definitions before the places they lie in and routes. Ties go by
// comes_first_in_search.
unsigned search_rank(const Node& node, std::string_view text, std::string_view lower_text);

// The nodes search_nodes(query) finds without its limit, ordered by
// name_fit, within one fit the definitions before the places they lie in
// (project, folders, files) and routes, then by ascending qualified name;
// then the first query.limit (default kDefaultSearchLimit) that pass the
// edge tests. The limit applies after the ordering, so an exact match is
// never cut off by nodes that merely contain the text. An empty text orders
// nothing: the answer is search_nodes'.
Result<std::vector<Node>> search_nodes_ranked(GraphStore& store, const SearchQuery& query,
                                              const Interrupt& interrupt = {});

}  // namespace mivora
