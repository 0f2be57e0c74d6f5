// The byte encoding of stored values: little-endian fixed-width integers,
// length-prefixed UTF-8 texts, no tags or versions. Encoders size the record
// exactly before writing it; decoders report failures with fixed messages.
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

inline constexpr std::size_t kFileStampSize = 16;

std::size_t encoded_size(const Node& node);
std::size_t encoded_size(const Edge& edge);
std::size_t encoded_text_list_size(std::span<const std::string_view> texts);

// Each encoder replaces the contents of out, reusing its capacity.
void encode_node(const Node& node, std::string& out);
void encode_edge(const Edge& edge, std::string& out);
void encode_text_list(std::span<const std::string_view> texts, std::string& out);
void encode_file_stamp(const FileStamp& stamp, std::string& out);

// The same encodings appended to out, which keeps what it holds.
void append_node(const Node& node, std::string& out);
void append_edge(const Edge& edge, std::string& out);
void append_text_list(std::span<const std::string_view> texts, std::string& out);

std::string encode_node(const Node& node);
std::string encode_edge(const Edge& edge);
std::string encode_text_list(std::span<const std::string_view> texts);
std::string encode_file_stamp(const FileStamp& stamp);

// Bytes after a complete record are ignored.
Decoded<Node> decode_node(std::string_view bytes);
Decoded<Edge> decode_edge(std::string_view bytes);
// The same, into a record the caller has placed already (a scan decodes
// straight into its result vector). On failure out is partly filled.
Decoded<void> decode_node_into(std::string_view bytes, Node& out);
Decoded<void> decode_edge_into(std::string_view bytes, Edge& out);
Decoded<std::vector<std::string>> decode_text_list(std::string_view bytes);
// The same list as views into bytes, for callers that only look keys up.
Decoded<std::vector<std::string_view>> decode_text_list_views(std::string_view bytes);
Decoded<FileStamp> decode_file_stamp(std::string_view bytes);
// Checks the whole record as decode_node (decode_edge) does, failing with
// the same messages, but copies nothing: view's texts then point into
// bytes. Every field of view is replaced; on failure view is partly filled.
Decoded<void> decode_node_view(std::string_view bytes, NodeView& view);
Decoded<void> decode_edge_view(std::string_view bytes, EdgeView& view);

}  // namespace mivora
