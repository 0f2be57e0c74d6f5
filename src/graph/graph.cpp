// Label and edge type names, Properties, and CodeGraph's merging of nodes and edges.
#include "graph/graph.h"

#include <charconv>
#include <functional>

namespace mivora {
namespace {

// Indexed by NodeLabel value, so the order of this list must follow the enum.
constexpr std::array<std::string_view, kNodeLabelCount> kLabelNames = {
    "Project", "Folder", "File", "Function", "Method", "Class",
    "Interface", "Struct", "Enum", "Variable", "Route", "Test"};

// These are the names written into edge keys; they are indexed by EdgeType value.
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

// This is a linear, case-sensitive exact match; an unknown name yields nullopt.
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

namespace {

// The stored names by length, so that reading a key's type compares it with
// the few names of its length only: every edge key of a walk passes here.
constexpr std::size_t kLongestStoredName = 15;
// types holds EdgeType indices of the stored names of one length; only the first count entries are
// used.
struct NamesOfLength {
    std::array<std::uint8_t, kEdgeTypeCount> types{};
    std::size_t count = 0;
};
// Built at compile time. For example, "CALLS" has length 5, so its index lands in table[5].
// kLongestStoredName is the length of "CONTAINS_FOLDER".
constexpr std::array<NamesOfLength, kLongestStoredName + 1> stored_names_by_length() {
    std::array<NamesOfLength, kLongestStoredName + 1> table{};
    for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
        NamesOfLength& names = table[kStoredNames[i].size()];
        names.types[names.count++] = static_cast<std::uint8_t>(i);
    }
    return table;
}
constexpr auto kStoredNamesByLength = stored_names_by_length();

}  // namespace

// Names longer than 15 are rejected at once. An empty name reaches table[0], whose count is 0, so
// name[0] is never read. The first-character check is a cheap filter before the full compare.
std::optional<EdgeType> edge_type_from_stored_name(std::string_view name) {
    if (name.size() > kLongestStoredName) return std::nullopt;
    const NamesOfLength& names = kStoredNamesByLength[name.size()];
    for (std::size_t i = 0; i < names.count; ++i) {
        const std::string_view stored = kStoredNames[names.types[i]];
        if (stored[0] == name[0] && stored == name) return static_cast<EdgeType>(names.types[i]);
    }
    return std::nullopt;
}

// The list is created on first set. A linear scan keeps keys unique: an existing key gets its
// value replaced in place instead of getting a second entry.
void Properties::set(std::string key, std::string value) {
    if (!entries_) entries_ = std::make_unique<std::vector<Entry>>();
    for (auto& entry : *entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_->emplace_back(std::move(key), std::move(value));
}

// The returned pointer points into the entry vector, so a later set that appends can make it
// dangle.
const std::string* Properties::find(std::string_view key) const {
    for (const auto& entry : *this)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// Zero leaves the list unallocated.
void Properties::reserve(std::size_t n) {
    if (n == 0) return;
    if (!entries_) entries_ = std::make_unique<std::vector<Entry>>();
    entries_->reserve(n);
}

// Builds keys such as "12:34:CALLS": decimal source id, then target id, then the stored type name.
std::string edge_key(std::uint64_t source_id, std::uint64_t target_id, EdgeType type) {
    std::string key = std::to_string(source_id);
    key += ':';
    key += std::to_string(target_id);
    key += ':';
    key += edge_type_stored_name(type);
    return key;
}

namespace {

// Plain decimal digits, as DecimalText writes them: no sign, nothing else.
std::optional<std::uint64_t> key_id(std::string_view digits) {
    // Rejects empty text, signs, trailing characters and values beyond 64 bits, since from_chars
    // reports those as errors or as a short parse.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// The last colon separates the type. A key that starts with that colon, or has none, is refused.
std::optional<EdgeKeyReader> EdgeKeyReader::of(std::string_view key) {
    const std::size_t last = key.rfind(':');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    return EdgeKeyReader(key, last);
}

std::optional<EdgeType> EdgeKeyReader::type() const { return edge_type_from_stored_name(key_.substr(last_ + 1)); }

// When the first colon is also the last one, there is no target field, so neither id can be read.
std::optional<std::uint64_t> EdgeKeyReader::source_id() const {
    const std::size_t first = key_.find(':');
    if (first == last_) return std::nullopt;
    return key_id(key_.substr(0, first));
}

// For "12:34:CALLS", first is 2 and last is 5, so the target text is "34". Any extra colon ends up
// in this text and makes key_id fail.
std::optional<std::uint64_t> EdgeKeyReader::target_id() const {
    const std::size_t first = key_.find(':');
    if (first == last_) return std::nullopt;
    return key_id(key_.substr(first + 1, last_ - first - 1));
}

// The key is accepted only when all three parts parse.
std::optional<EdgeKeyParts> parse_edge_key(std::string_view key) {
    const auto reader = EdgeKeyReader::of(key);
    if (!reader) return std::nullopt;
    const auto source = reader->source_id();
    const auto target = reader->target_id();
    const auto type = reader->type();
    if (!source || !target || !type) return std::nullopt;
    return EdgeKeyParts{*source, *target, *type};
}

namespace {

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Every input bit reaches the upper half, which the index uses.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

// The source is combined with the type first, then the target, with mixing at each step.
// Collisions are settled by the equality callbacks passed to insert.
std::uint64_t edge_key_hash(std::uint64_t source, std::uint64_t target, EdgeType type) {
    return mix(mix(source * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(type)) ^ target);
}

}  // namespace

// Node ids are handed out consecutively from first_id, in the order nodes are added.
CodeGraph::CodeGraph(std::string project_name, std::uint64_t first_id)
    : project_name_(std::move(project_name)), first_id_(first_id), next_id_(first_id) {}

// The index stores positions in nodes_. nodes_.size() is the position a new node would take. A
// repeated qualified name overwrites label, name, file and lines but keeps the id, the qualified
// name and the properties.
std::uint64_t CodeGraph::add_node(NodeLabel label, std::string name, std::string qualified_name,
                                  std::optional<std::string> file_path, std::uint32_t line_start,
                                  std::uint32_t line_end) {
    const auto [pos, inserted] =
        by_qualified_name_.insert(text_hash(qualified_name), static_cast<std::uint32_t>(nodes_.size()),
                                  [&](std::uint32_t at) { return nodes_[at].qualified_name == qualified_name; });
    if (!inserted) {
        Node& existing = nodes_[pos];
        existing.label = label;
        existing.name = std::move(name);
        existing.file_path = std::move(file_path);
        existing.line_start = line_start;
        existing.line_end = line_end;
        return existing.id;
    }
    Node& node = nodes_.emplace_back();
    node.id = next_id_++;
    node.label = label;
    node.name = std::move(name);
    node.qualified_name = std::move(qualified_name);
    node.file_path = std::move(file_path);
    node.line_start = line_start;
    node.line_end = line_end;
    return node.id;
}

// If edges of this type were appended without indexing, they are indexed first so duplicates are
// found. On a duplicate, the higher confidence is kept (a missing one takes the new value),
// properties are merged with new values winning, and false is returned.
bool CodeGraph::add_edge(Edge edge) {
    if (unindexed_types_ & (1u << static_cast<unsigned>(edge.edge_type))) index_edges_of(edge.edge_type);
    const auto [pos, inserted] = by_edge_key_.insert(
        edge_key_hash(edge.source_id, edge.target_id, edge.edge_type), static_cast<std::uint32_t>(edges_.size()),
        [&](std::uint32_t at) {
            const Edge& other = edges_[at];
            return other.source_id == edge.source_id && other.target_id == edge.target_id &&
                   other.edge_type == edge.edge_type;
        });
    if (inserted) {
        edges_.push_back(std::move(edge));
        return true;
    }
    Edge& existing = edges_[pos];
    if (!existing.confidence) {
        if (edge.confidence) existing.confidence = edge.confidence;
    } else if (edge.confidence && *edge.confidence > *existing.confidence) {
        existing.confidence = edge.confidence;
    }
    for (const auto& [k, v] : edge.properties) existing.properties.set(k, v);
    return false;
}

// This skips the duplicate check and the index. The type's bit marks that the index lacks these
// edges until the next add_edge of that type.
void CodeGraph::append_new_edge(Edge edge) {
    unindexed_types_ |= 1u << static_cast<unsigned>(edge.edge_type);
    edges_.push_back(std::move(edge));
}

// All edges are scanned. When two equal edges exist, insert finds the one already indexed, so the
// earlier position stays in the index.
void CodeGraph::index_edges_of(EdgeType type) {
    unindexed_types_ &= ~(1u << static_cast<unsigned>(type));
    for (std::size_t at = 0; at < edges_.size(); ++at) {
        const Edge& edge = edges_[at];
        if (edge.edge_type != type) continue;
        by_edge_key_.insert(edge_key_hash(edge.source_id, edge.target_id, edge.edge_type),
                            static_cast<std::uint32_t>(at), [&](std::uint32_t other_at) {
                                const Edge& other = edges_[other_at];
                                return other.source_id == edge.source_id && other.target_id == edge.target_id &&
                                       other.edge_type == edge.edge_type;
                            });
    }
}

// The const pointer is turned back into an index to reach a mutable node.
bool CodeGraph::set_node_property(std::string_view qualified_name, std::string key, std::string value) {
    const Node* node = node_by_qualified_name(qualified_name);
    if (node == nullptr) return false;
    nodes_[static_cast<std::size_t>(node - nodes_.data())].properties.set(std::move(key), std::move(value));
    return true;
}

// For example, with count 1600, room is reserved for 100 more edges beyond it.
void CodeGraph::reserve_edges(std::size_t count, bool indexed) {
    // A little room beyond: the few edges of a later pass then go in without
    // moving the whole list again (a long, unstoppable step on a large
    // graph). Room never written to costs address space only.
    edges_.reserve(edges_.size() + count + count / 16);
    if (indexed) by_edge_key_.reserve(edges_.size() + count);
}

const Node* CodeGraph::node_by_qualified_name(std::string_view qualified_name) const {
    const auto pos = by_qualified_name_.find(
        text_hash(qualified_name), [&](std::uint32_t at) { return nodes_[at].qualified_name == qualified_name; });
    return pos ? &nodes_[*pos] : nullptr;
}

// This relies on ids being consecutive from first_id_: with first_id_ 100, id 103 is nodes_[3].
// Checking id < first_id_ first prevents unsigned wraparound in the subtraction.
const Node* CodeGraph::node_by_id(std::uint64_t id) const {
    if (id < first_id_ || id - first_id_ >= nodes_.size()) return nullptr;
    return &nodes_[static_cast<std::size_t>(id - first_id_)];
}

}  // namespace mivora
