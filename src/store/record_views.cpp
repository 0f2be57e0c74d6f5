// Stored nodes and edges read in place, and their owned copies.
#include "store/record_views.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "store/byte_reader.h"

namespace mivora {
namespace {

// Reserving for a map whose pairs are all present is safe, but a record of
// millions of empty pairs is still no reason to reserve gigabytes up front.
constexpr std::uint64_t kMaxReservedProperties = (std::uint64_t{1} << 20) / sizeof(Properties::Entry);

// The next text of a map that decoding has already checked.
std::string_view checked_text(const char*& at) {
    std::uint64_t length;
    std::memcpy(&length, at, sizeof length);
    if constexpr (std::endian::native == std::endian::big) length = std::byteswap(length);
    const std::string_view text(at + sizeof length, static_cast<std::size_t>(length));
    at += sizeof length + text.size();
    return text;
}

void fill_properties(const EncodedProperties& encoded, Properties& out) {
    out = Properties();
    if (encoded.count == 0) return;
    out.reserve(static_cast<std::size_t>(std::min(encoded.count, kMaxReservedProperties)));
    const char* at = encoded.pairs.data();
    for (std::uint64_t i = 0; i < encoded.count; ++i) {
        const std::string_view key = checked_text(at);
        const std::string_view value = checked_text(at);
        out.set(std::string(key), std::string(value));
    }
}

}  // namespace

Decoded<void> decode_node_view(std::string_view bytes, NodeView& view) {
    ByteReader in(bytes);
    std::uint32_t label = 0;
    bool has_file_path = false;
    if (!in.u64(view.id) || !in.discriminant(label, kNodeLabelCount) || !in.text(view.name) ||
        !in.text(view.qualified_name) || !in.presence(has_file_path))
        return std::unexpected(std::move(in).error());
    view.label = static_cast<NodeLabel>(label);
    if (has_file_path) {
        if (!in.text(view.file_path.emplace())) return std::unexpected(std::move(in).error());
    } else {
        view.file_path.reset();
    }
    if (!in.u32(view.line_start) || !in.u32(view.line_end) ||
        !in.properties(view.properties.count, view.properties.pairs))
        return std::unexpected(std::move(in).error());
    return {};
}

Decoded<void> decode_edge_view(std::string_view bytes, EdgeView& view) {
    ByteReader in(bytes);
    std::uint32_t edge_type = 0;
    bool has_confidence = false;
    if (!in.u64(view.source_id) || !in.u64(view.target_id) || !in.discriminant(edge_type, kEdgeTypeCount) ||
        !in.presence(has_confidence))
        return std::unexpected(std::move(in).error());
    view.edge_type = static_cast<EdgeType>(edge_type);
    if (has_confidence) {
        if (!in.f64(view.confidence.emplace())) return std::unexpected(std::move(in).error());
    } else {
        view.confidence.reset();
    }
    if (!in.properties(view.properties.count, view.properties.pairs)) return std::unexpected(std::move(in).error());
    return {};
}

Node to_node(const NodeView& view) {
    Node node{view.id,
              view.label,
              std::string(view.name),
              std::string(view.qualified_name),
              view.file_path ? std::optional<std::string>(std::in_place, *view.file_path) : std::nullopt,
              view.line_start,
              view.line_end,
              {}};
    fill_properties(view.properties, node.properties);
    return node;
}

Edge to_edge(const EdgeView& view) {
    Edge edge{view.source_id, view.target_id, view.edge_type, view.confidence, {}};
    fill_properties(view.properties, edge.properties);
    return edge;
}

}  // namespace mivora
