// The graph records (Node, Edge), their classifications, and CodeGraph, the
// in-memory graph of one indexing run.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/position_index.h"

namespace mivora {

// Struct, Variable and Test are known to the stored format and to the
// queries (a label filter, the schema), but no run produces them yet.
enum class NodeLabel : std::uint8_t {
    Project, Folder, File, Function, Method, Class, Interface, Struct, Enum, Variable, Route, Test
};
inline constexpr std::size_t kNodeLabelCount = 12;

// No run produces CalledBy, Uses, UsedBy, Imports, TypeRef, Tests,
// Configures or DataFlows yet; they are known to the stored format and to
// the queries (a relationship filter, the schema) all the same.
enum class EdgeType : std::uint8_t {
    ContainsFile, ContainsFolder, Calls, CalledBy, Uses, UsedBy, Imports, TypeRef, Tests,
    TestsFile, CoChanged, SimilarTo, Handles, Configures, DataFlows
};
inline constexpr std::size_t kEdgeTypeCount = 15;
static_assert(kEdgeTypeCount <= 32, "CodeGraph keeps a bit per edge type");

std::string_view label_name(NodeLabel label);
std::optional<NodeLabel> label_from_name(std::string_view name);
std::string_view edge_type_stored_name(EdgeType type);  // "CALLS"
std::string_view edge_type_record_name(EdgeType type);  // "Calls"
std::optional<EdgeType> edge_type_from_stored_name(std::string_view name);

// Free-form text attributes with unique keys. Small, so a vector of pairs;
// most edges have none, so an empty map is one null pointer and costs no
// allocation.
class Properties {
public:
    using Entry = std::pair<std::string, std::string>;
    Properties() = default;
    Properties(const Properties& other)
        : entries_(other.entries_ ? std::make_unique<std::vector<Entry>>(*other.entries_) : nullptr) {}
    Properties(Properties&&) noexcept = default;
    Properties& operator=(const Properties& other) {
        if (this != &other) *this = Properties(other);
        return *this;
    }
    Properties& operator=(Properties&&) noexcept = default;

    void set(std::string key, std::string value);
    const std::string* find(std::string_view key) const;
    bool empty() const { return size() == 0; }
    std::size_t size() const { return entries_ ? entries_->size() : 0; }
    const Entry* begin() const { return entries_ ? entries_->data() : nullptr; }
    const Entry* end() const { return entries_ ? entries_->data() + entries_->size() : nullptr; }
    void reserve(std::size_t n);
    bool operator==(const Properties& other) const { return std::ranges::equal(*this, other); }

private:
    std::unique_ptr<std::vector<Entry>> entries_;
};

struct Node {
    std::uint64_t id = 0;
    NodeLabel label = NodeLabel::Project;
    std::string name;
    std::string qualified_name;
    std::optional<std::string> file_path;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    Properties properties;
    bool operator==(const Node&) const = default;
};

struct Edge {
    std::uint64_t source_id = 0;
    std::uint64_t target_id = 0;
    EdgeType edge_type = EdgeType::ContainsFile;
    std::optional<double> confidence;
    Properties properties;
};

// "source:target:STORED_NAME", the key of the edges table.
std::string edge_key(std::uint64_t source_id, std::uint64_t target_id, EdgeType type);

// What an edge key names, read back from the key alone: the edge lists hold
// keys, so a reader can tell an edge's ends and type without its record.
struct EdgeKeyParts {
    std::uint64_t source_id = 0;
    std::uint64_t target_id = 0;
    EdgeType type = EdgeType::ContainsFile;
    bool operator==(const EdgeKeyParts&) const = default;
};
// Nothing for a text that edge_key cannot have written.
std::optional<EdgeKeyParts> parse_edge_key(std::string_view key);
// An edge key read in place, for readers that need only a part of it: the
// type is the text after the last colon, found from the end (the ids come
// first and are longer), the source the digits before the first colon, the
// target those between the two. A part that does not read is nothing, as
// it fails parse_edge_key.
class EdgeKeyReader {
public:
    // Nothing for a text without a colon after its first byte.
    static std::optional<EdgeKeyReader> of(std::string_view key);
    std::optional<EdgeType> type() const;
    std::optional<std::uint64_t> source_id() const;
    std::optional<std::uint64_t> target_id() const;

private:
    EdgeKeyReader(std::string_view key, std::size_t last) : key_(key), last_(last) {}
    std::string_view key_;
    std::size_t last_;  // the colon before the type
};

class CodeGraph {
public:
    CodeGraph(std::string project_name, std::uint64_t first_id);

    std::uint64_t add_node(NodeLabel label, std::string name, std::string qualified_name,
                           std::optional<std::string> file_path, std::uint32_t line_start,
                           std::uint32_t line_end);
    // True when appended as new; false when merged into the edge of equal key.
    bool add_edge(Edge edge);
    // Appends an edge without looking for one of equal key, for a pass that
    // knows its edges to be new: no edge of their type exists but its own,
    // and it makes each key once. Skipping the lookup saves a random access
    // per edge on the millions of a large pass; merging stays exact, since
    // the first add_edge of such a type indexes them all then.
    void append_new_edge(Edge edge);
    bool set_node_property(std::string_view qualified_name, std::string key, std::string value);
    // Room for count more edges, so that a pass adding many does not move
    // the list again and again.
    // indexed: false for room that append_new_edge fills.
    void reserve_edges(std::size_t count, bool indexed = true);

    const Node* node_by_qualified_name(std::string_view qualified_name) const;
    const Node* node_by_id(std::uint64_t id) const;

    const std::string& project_name() const { return project_name_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<Edge>& edges() const { return edges_; }
    std::uint64_t next_id() const { return next_id_; }

private:
    // Enters the edges of type into by_edge_key_ that append_new_edge left out.
    void index_edges_of(EdgeType type);

    std::string project_name_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    PositionIndex by_qualified_name_;  // into nodes_
    PositionIndex by_edge_key_;        // into edges_: merging finds the existing edge directly
    std::uint32_t unindexed_types_ = 0;  // bit per EdgeType with edges missing from by_edge_key_
    // Ids are handed out in node order, so a node's position is its id less
    // the first id: no id index is needed.
    std::uint64_t first_id_;
    std::uint64_t next_id_;
};

}  // namespace mivora
