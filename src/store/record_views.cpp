// The owned copies of stored nodes and edges read in place.
#include "store/record_views.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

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
