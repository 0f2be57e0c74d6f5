// Node search over a stored graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"

namespace mivora {

class GraphStore;

// Keeps the nodes with at least one edge of a type, either way round.
struct RelationshipFilter {
    std::optional<EdgeType> edge_type;  // absent: the text named no edge type, so no node passes
};

// Edge type names are the stored names, compared case-sensitively.
RelationshipFilter relationship_from_name(std::string_view name);

struct SearchQuery {
    std::string query;
    std::optional<NodeLabel> label;
    std::optional<std::uint32_t> limit;  // absent means kDefaultSearchLimit
    std::optional<std::string> name_pattern;
    std::optional<std::uint32_t> max_degree;
    bool exclude_entry_points = false;
    std::optional<RelationshipFilter> relationship;
};

inline constexpr std::uint32_t kDefaultSearchLimit = 50;

// The order search_nodes answers in, which is that of the nodes table:
// ascending qualified name, compared as bytes. Answers of several databases
// merge by it (search_projects.h).
bool comes_first_in_search(const Node& a, const Node& b);

// interrupt is asked while the nodes are tested; once it says stop, the
// search ends with an Interrupted error.
Result<std::vector<Node>> search_nodes(GraphStore& store, const SearchQuery& query, const Interrupt& interrupt = {});
Result<std::vector<Node>> search_nodes(const std::string& db_path, const SearchQuery& query,
                                       const Interrupt& interrupt = {});

// Whether the node with this id passes the query's edge tests (max_degree,
// relationship) as search_nodes applies them; true when it has none.
bool passes_edge_tests(GraphStore& store, std::uint64_t id, const SearchQuery& query);

}  // namespace mivora
