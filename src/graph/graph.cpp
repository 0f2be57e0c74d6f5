#include "graph/graph.h"

#include <functional>

namespace mivora {
namespace {

constexpr std::array<std::string_view, kNodeLabelCount> kLabelNames = {
    "Project", "Folder", "File", "Function", "Method", "Class",
    "Interface", "Struct", "Enum", "Variable", "Route", "Test"};

constexpr std::array<std::string_view, kEdgeTypeCount> kStoredNames = {
    "CONTAINS_FILE", "CONTAINS_FOLDER", "CALLS", "CALLED_BY", "USES", "USED_BY", "IMPORTS",
    "TYPE_REF", "TESTS", "TESTS_FILE", "CO_CHANGED", "SIMILAR_TO", "HANDLES", "CONFIGURES",
    "DATA_FLOWS"};

constexpr std::array<std::string_view, kEdgeTypeCount> kRecordNames = {
    "ContainsFile", "ContainsFolder", "Calls", "CalledBy", "Uses", "UsedBy", "Imports",
    "TypeRef", "Tests", "TestsFile", "CoChanged", "SimilarTo", "Handles", "Configures",
    "DataFlows"};

}  // namespace

std::string_view label_name(NodeLabel label) { return kLabelNames[static_cast<std::size_t>(label)]; }

std::optional<NodeLabel> label_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kLabelNames.size(); ++i)
        if (kLabelNames[i] == name) return static_cast<NodeLabel>(i);
    return std::nullopt;
}

std::string_view edge_type_stored_name(EdgeType type) {
    return kStoredNames[static_cast<std::size_t>(type)];
}

std::string_view edge_type_record_name(EdgeType type) {
    return kRecordNames[static_cast<std::size_t>(type)];
}

void Properties::set(std::string key, std::string value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* Properties::find(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

std::string edge_key(std::uint64_t source_id, std::uint64_t target_id, EdgeType type) {
    std::string key = std::to_string(source_id);
    key += ':';
    key += std::to_string(target_id);
    key += ':';
    key += edge_type_stored_name(type);
    return key;
}

std::size_t CodeGraph::EdgeKeyHash::operator()(const EdgeKey& k) const noexcept {
    std::uint64_t h = k.source * 0x9E3779B97F4A7C15ULL;
    h ^= (k.target + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
    h ^= static_cast<std::uint64_t>(k.type) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
}

std::size_t CodeGraph::TextHash::operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
}

CodeGraph::CodeGraph(std::string project_name, std::string root_path, std::uint64_t first_id)
    : project_name_(std::move(project_name)), root_path_(std::move(root_path)), next_id_(first_id) {}

std::uint64_t CodeGraph::add_node(NodeLabel label, std::string name, std::string qualified_name,
                                  std::optional<std::string> file_path, std::uint32_t line_start,
                                  std::uint32_t line_end) {
    if (auto it = by_qualified_name_.find(qualified_name); it != by_qualified_name_.end()) {
        Node& existing = nodes_[it->second];
        existing.label = label;
        existing.name = std::move(name);
        existing.file_path = std::move(file_path);
        existing.line_start = line_start;
        existing.line_end = line_end;
        return existing.id;
    }
    Node node;
    node.id = next_id_++;
    node.label = label;
    node.name = std::move(name);
    node.qualified_name = std::move(qualified_name);
    node.file_path = std::move(file_path);
    node.line_start = line_start;
    node.line_end = line_end;
    const std::size_t pos = nodes_.size();
    by_qualified_name_.emplace(node.qualified_name, pos);
    by_id_.emplace(node.id, pos);
    nodes_.push_back(std::move(node));
    return nodes_.back().id;
}

bool CodeGraph::add_edge(Edge edge) {
    const EdgeKey key{edge.source_id, edge.target_id, edge.edge_type};
    auto [it, inserted] = by_edge_key_.try_emplace(key, edges_.size());
    if (inserted) {
        edges_.push_back(std::move(edge));
        return true;
    }
    Edge& existing = edges_[it->second];
    if (!existing.confidence) {
        if (edge.confidence) existing.confidence = edge.confidence;
    } else if (edge.confidence && *edge.confidence > *existing.confidence) {
        existing.confidence = edge.confidence;
    }
    for (const auto& [k, v] : edge.properties) existing.properties.set(k, v);
    return false;
}

bool CodeGraph::set_node_property(std::string_view qualified_name, std::string key, std::string value) {
    auto it = by_qualified_name_.find(qualified_name);
    if (it == by_qualified_name_.end()) return false;
    nodes_[it->second].properties.set(std::move(key), std::move(value));
    return true;
}

const Node* CodeGraph::node_by_qualified_name(std::string_view qualified_name) const {
    auto it = by_qualified_name_.find(qualified_name);
    return it == by_qualified_name_.end() ? nullptr : &nodes_[it->second];
}

const Node* CodeGraph::node_by_id(std::uint64_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &nodes_[it->second];
}

}  // namespace mivora
