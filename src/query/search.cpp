// Node search: the node tests in one scan, then the edge tests.
#include "query/search.h"

#include <algorithm>

#include "core/utf8.h"
#include "query/name_pattern.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether the full lower-casing of text contains needle (already lower-cased).
// ASCII text, nearly every name, is compared in place without a converted copy;
// lower-casing never turns ASCII into anything else.
bool lower_contains(std::string_view text, std::string_view needle) {
    if (is_ascii(text))
        return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                           [](char t, char n) { return ascii_lower(t) == n; }) != text.end();
    return to_lower_full(text).find(needle) != std::string::npos;
}

bool is_entry_point(const NodeView& node) {
    const std::string_view name = node.name;
    return name == "main" || name == "__main__" || name == "__init__" || name.starts_with("test_") ||
           name.starts_with("Test") || node.label == NodeLabel::Route;
}

// The per-search state of the cheap node tests (text, label, pattern, entry
// points), prepared once.
struct NodeTests {
    std::string needle;
    std::optional<NodeLabel> label;
    std::optional<NamePattern> pattern;
    bool exclude_entry_points = false;
    // Set by the first name the pattern cannot decide; the search then fails.
    std::optional<CoreError> failure;

    bool passes(const NodeView& node) {
        if (!needle.empty() && !lower_contains(node.name, needle) && !lower_contains(node.qualified_name, needle))
            return false;
        if (label && node.label != *label) return false;
        if (pattern) {
            auto matched = name_pattern_matches(*pattern, node.name);
            if (!matched) failure = std::move(matched.error());
            if (!matched || !*matched) return false;
        }
        if (exclude_entry_points && is_entry_point(node)) return false;
        return true;
    }
};

// The edge tests (degree, relationship). A failed edge read counts as no
// edges in that direction. Reads stop as soon as the outcome is known.
struct EdgeTests {
    std::optional<std::uint32_t> max_degree;
    std::optional<RelationshipFilter> relationship;

    bool active() const { return max_degree || relationship; }
    // A relationship text that names no edge type matches no edge.
    bool pass_none() const { return relationship && !relationship->edge_type; }

    bool passes(GraphStore& store, std::uint64_t id) const {
        if (pass_none()) return false;
        if (!max_degree) return has_relationship(store, id);
        auto has_type = [&](const std::vector<Edge>& edges) {
            return std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.edge_type == *relationship->edge_type; });
        };
        auto outgoing = store.outgoing_edges(id);
        const std::size_t out_count = outgoing ? outgoing->size() : 0;
        if (out_count > *max_degree) return false;
        const bool related_out = relationship && outgoing && has_type(*outgoing);

        auto incoming = store.incoming_edges(id);
        const std::size_t in_count = incoming ? incoming->size() : 0;
        if (out_count + in_count > *max_degree) return false;
        if (relationship && !related_out && !(incoming && has_type(*incoming))) return false;
        return true;
    }

    // Without a degree bound only the edges of the wanted type need reading:
    // a hub node lists thousands of others.
    bool has_relationship(GraphStore& store, std::uint64_t id) const {
        auto outgoing = store.has_outgoing_edge_of_type(id, *relationship->edge_type);
        if (outgoing && *outgoing) return true;
        auto incoming = store.has_incoming_edge_of_type(id, *relationship->edge_type);
        return incoming && *incoming;
    }
};

}  // namespace

bool comes_first_in_search(const Node& a, const Node& b) {
    // std::string's < compares as unsigned bytes, as the table's key order does.
    return a.qualified_name < b.qualified_name;
}

RelationshipFilter relationship_from_name(std::string_view name) {
    return RelationshipFilter{edge_type_from_stored_name(name)};
}

Result<std::vector<Node>> search_nodes(GraphStore& store, const SearchQuery& query, const Interrupt& interrupt) {
    InterruptPoll poll(interrupt);
    NodeTests node_tests;
    node_tests.needle = to_lower_full(query.query);
    node_tests.label = query.label;
    if (query.name_pattern) node_tests.pattern = compile_name_pattern(*query.name_pattern);
    node_tests.exclude_entry_points = query.exclude_entry_points;

    EdgeTests edge_tests;
    edge_tests.max_degree = query.max_degree;
    edge_tests.relationship = query.relationship;

    // Every test judges one node on its own and the order never changes, so
    // the result is the first `limit` nodes that pass. Without edge tests the
    // scan keeps exactly those and only checks the records after them (a
    // damaged one still fails the search). Edge tests read other tables, so
    // they run after the scan, on the nodes that passed the others, until
    // the limit is reached.
    const std::size_t limit = edge_tests.pass_none() ? 0 : query.limit.value_or(kDefaultSearchLimit);
    const bool keep_all = edge_tests.active() && limit > 0;
    std::vector<Node> nodes;
    // Once interrupted, or once the pattern has met a name it cannot decide,
    // the rest of the scan only decodes (the store has no way to end a visit
    // early); the tests are what takes time. The interrupt is asked before
    // every name, so one name's bounded work is the longest wait.
    auto scanned = store.visit_nodes([&](const NodeView& node) {
        if (node_tests.failure || poll.stop()) return;
        if ((keep_all || nodes.size() < limit) && node_tests.passes(node)) nodes.push_back(to_node(node));
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (node_tests.failure) return std::unexpected(std::move(*node_tests.failure));
    if (poll.stop_now()) return std::unexpected(CoreError::interrupted());
    if (!keep_all) return nodes;

    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size() && kept < limit; ++i) {
        if (poll.stop()) return std::unexpected(CoreError::interrupted());
        if (!edge_tests.passes(store, nodes[i].id)) continue;
        if (kept != i) nodes[kept] = std::move(nodes[i]);
        ++kept;
    }
    nodes.resize(kept);
    return nodes;
}

Result<std::vector<Node>> search_nodes(const std::string& db_path, const SearchQuery& query,
                                       const Interrupt& interrupt) {
    auto store = open_store(db_path);
    if (!store) return std::unexpected(std::move(store.error()));
    return search_nodes(*store, query, interrupt);
}

bool passes_edge_tests(GraphStore& store, std::uint64_t id, const SearchQuery& query) {
    const EdgeTests tests{query.max_degree, query.relationship};
    return !tests.active() || tests.passes(store, id);
}

}  // namespace mivora
