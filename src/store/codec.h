// The byte encoding of stored values: little-endian fixed-width integers,
// length-prefixed UTF-8 texts, no tags or versions. Encoders size the record
// exactly before writing it; decoders report failures with fixed messages.
//
// Building blocks, each written in place with nothing between them:
//   u64, u32    8 and 4 bytes, little-endian
//   f64         the 8 bytes of the IEEE 754 bit pattern, as a u64
//   text        u64 byte length, then the UTF-8 bytes (no terminator)
//   optional    u8 1 then the value when present, u8 0 alone when absent
//   label/type  the NodeLabel / EdgeType discriminant as a u32
//   properties  u64 pair count, then key text and value text per pair, in the
//               map's iteration order (decoders accept any order)
//
// Node (table "nodes"); N, Q, F are the byte lengths of name, qualified_name
// and file_path:
//   offset           size  field
//   0                8     id
//   8                4     label, 0 to kNodeLabelCount - 1
//   12               8     N
//   20               N     name
//   20+N             8     Q
//   28+N             Q     qualified_name
//   28+N+Q           1     file_path present (1) or absent (0)
//   29+N+Q           8     F                   only when present
//   37+N+Q           F     file_path           only when present
//   then             4     line_start
//   then             4     line_end
//   then             8     property count, then the pairs
//   size: 45 + N + Q, + 8 + F with a file path, + 16 + key and value lengths
//   per property
//
// Edge (table "edges"):
//   offset  size  field
//   0       8     source_id
//   8       8     target_id
//   16      4     edge_type, 0 to kEdgeTypeCount - 1
//   20      1     confidence present (1) or absent (0)
//   21      8     confidence (f64)   only when present
//   then    8     property count, then the pairs
//   size: 29, + 8 with a confidence, + 16 + key and value lengths per property
//
// Text list (tables "nodes_by_file", "edges_by_source", "edges_by_target"):
//   u64 element count, then each text; size 8 + (8 + length) per element.
//
// File stamp (table "file_hashes"), exactly kFileStampSize bytes:
//   offset  size  field
//   0       8     mtime_seconds (whole seconds since the epoch; 0 for earlier times)
//   8       8     size in bytes
//
// The texts of "node_by_id" and "nodes_by_label" are stored as they are, not
// encoded. A decoder ignores bytes after a complete record.
//
// Adding a field to a record changes the stored format of every existing
// database, so these move together: the struct (graph/graph.h,
// store/graph_store.h), its encoded_size (its fixed byte count) and encoder
// in codec.cpp, its checking decoder (decode_*_view, also in codec.cpp) and
// the view struct and to_node / to_edge (store/record_views.h), this table,
// and the codec tests, whose byte-exact samples pin the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "store/graph_store.h"
#include "store/record_views.h"

namespace mivora {

struct DecodeError {
    std::string message;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Each encoder with a std::string& out replaces the contents of out, reusing
// its capacity. Decoders ignore bytes after a complete record.

// Node.
std::size_t encoded_size(const Node& node);
void encode_node(const Node& node, std::string& out);
// The same encoding appended to out, which keeps what it holds (so for the
// other records).
void append_node(const Node& node, std::string& out);
std::string encode_node(const Node& node);
Decoded<Node> decode_node(std::string_view bytes);
// Checks the whole record as decode_node does, failing with the same
// messages, but copies nothing: view's texts then point into bytes. Every
// field of view is replaced; on failure view is partly filled.
Decoded<void> decode_node_view(std::string_view bytes, NodeView& view);

// Edge; as for Node.
std::size_t encoded_size(const Edge& edge);
void encode_edge(const Edge& edge, std::string& out);
void append_edge(const Edge& edge, std::string& out);
std::string encode_edge(const Edge& edge);
Decoded<Edge> decode_edge(std::string_view bytes);
Decoded<void> decode_edge_view(std::string_view bytes, EdgeView& view);

// Text list.
std::size_t encoded_text_list_size(std::span<const std::string_view> texts);
void encode_text_list(std::span<const std::string_view> texts, std::string& out);
void append_text_list(std::span<const std::string_view> texts, std::string& out);
std::string encode_text_list(std::span<const std::string_view> texts);
Decoded<std::vector<std::string>> decode_text_list(std::string_view bytes);
// The same list as views into bytes, for callers that only look keys up.
Decoded<std::vector<std::string_view>> decode_text_list_views(std::string_view bytes);

// File stamp.
inline constexpr std::size_t kFileStampSize = 16;
void encode_file_stamp(const FileStamp& stamp, std::string& out);
std::string encode_file_stamp(const FileStamp& stamp);
Decoded<FileStamp> decode_file_stamp(std::string_view bytes);

}  // namespace mivora
