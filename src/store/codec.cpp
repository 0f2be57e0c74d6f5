// The encoders and decoders of stored values.
#include "store/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "store/byte_reader.h"
#include "store/record_views.h"

namespace mivora {
namespace {

// A count prefix may be damaged: reserve at most this much before reading.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// Clamps an untrusted count to the elements that fit in 1 MiB. With a 16-byte element that is 2^20
// / 16 = 65536.
template <class T>
std::size_t capped_reserve(std::uint64_t count) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / sizeof(T)));
}

// Stored integers are little-endian on every host. On big-endian hosts this swaps, mirroring the
// swap in ByteReader::fixed.
template <class T>
T to_little_endian(T value) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
    return value;
}

// 8 bytes for the count, plus two 8-byte lengths and the bytes of each pair. One pair "k"/"vv"
// gives 8 + 16 + 1 + 2 = 27.
std::size_t properties_size(const Properties& properties) {
    std::size_t size = 8;
    for (const auto& [key, value] : properties) size += 16 + key.size() + value.size();
    return size;
}

// Writes into a buffer already sized for the whole record.
class Writer {
public:
    // No bounds checks. Each record is correct only because its size function counts exactly the
    // bytes its append function writes, so changing a field in one without the other overruns the
    // buffer or leaves unwritten bytes.
    explicit Writer(char* out) : out_(out) {}

    void u64(std::uint64_t value) { fixed(to_little_endian(value)); }
    void u32(std::uint32_t value) { fixed(to_little_endian(value)); }
    // Presence tags are one byte, 0 or 1, the two values ByteReader::presence accepts.
    void u8(std::uint8_t value) { *out_++ = static_cast<char>(value); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void text(std::string_view text) {
        u64(text.size());
        // Skipped when empty, because an empty view may carry a null pointer and memcpy must not
        // be given one.
        if (!text.empty()) std::memcpy(out_, text.data(), text.size());
        out_ += text.size();
    }
    void properties(const Properties& properties) {
        u64(properties.size());
        for (const auto& [key, value] : properties) {
            text(key);
            text(value);
        }
    }

private:
    template <class T>
    void fixed(T value) {
        std::memcpy(out_, &value, sizeof value);
        out_ += sizeof value;
    }
    char* out_;
};

// Appends exactly size bytes to out.
template <class Fill>
void write_appended(std::string& out, std::size_t size, Fill fill) {
    // Writing starts at old_size, so existing content of out is kept. fill must write exactly size
    // bytes, or the tail holds unspecified bytes.
    const std::size_t old_size = out.size();
    // Returns the new size, not the length handed in: libstdc++ 12 may pass
    // the grown capacity there.
    out.resize_and_overwrite(old_size + size, [&](char* data, std::size_t) {
        fill(Writer(data + old_size));
        return old_size + size;
    });
}

// The texts of a list; an element needs at least its 8-byte length, which
// bounds the reserve by the bytes present as well.
template <class Element>
Decoded<std::vector<Element>> decode_texts(std::string_view bytes) {
    ByteReader in(bytes);
    std::uint64_t count = 0;
    if (!in.u64(count)) return std::unexpected(std::move(in).error());
    std::vector<Element> texts;
    // With a count of 10^9 and 40 bytes left, this reserves 40 / 8 = 5. The loop still fails at
    // the first text that is missing.
    texts.reserve(std::min(capped_reserve<Element>(count), in.remaining() / 8));
    std::string_view text;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!in.text(text)) return std::unexpected(std::move(in).error());
        // With string_view elements the texts point into bytes and live only as long as it does.
        texts.emplace_back(text);
    }
    return texts;
}

}  // namespace

std::size_t encoded_size(const Node& node) {
    // id, label, two text lengths, file path tag, two lines: 37 fixed bytes.
    std::size_t size = 37 + node.name.size() + node.qualified_name.size() + properties_size(node.properties);
    // The fixed part is 8 + 4 + 8 + 8 + 1 + 4 + 4. The path's length and bytes are added only when
    // present. Name "f", qualified name "a.f", no path and no properties give 37 + 1 + 3 + 8 = 49.
    if (node.file_path) size += 8 + node.file_path->size();
    return size;
}

std::size_t encoded_size(const Edge& edge) {
    // Two ids, the type and the confidence tag: 21 fixed bytes.
    return 21 + (edge.confidence ? 8 : 0) + properties_size(edge.properties);
}

std::size_t encoded_text_list_size(std::span<const std::string_view> texts) {
    // ["ab", ""] gives 8 + (8 + 2) + (8 + 0) = 26.
    std::size_t size = 8;
    for (std::string_view text : texts) size += 8 + text.size();
    return size;
}

// Field order must match encoded_size and decode_node_view. Appending keeps whatever out already
// holds, so several records can be packed into one buffer.
void append_node(const Node& node, std::string& out) {
    write_appended(out, encoded_size(node), [&](Writer w) {
        w.u64(node.id);
        w.u32(static_cast<std::uint32_t>(node.label));
        w.text(node.name);
        w.text(node.qualified_name);
        w.u8(node.file_path ? 1 : 0);
        if (node.file_path) w.text(*node.file_path);
        w.u32(node.line_start);
        w.u32(node.line_end);
        w.properties(node.properties);
    });
}

void append_edge(const Edge& edge, std::string& out) {
    write_appended(out, encoded_size(edge), [&](Writer w) {
        w.u64(edge.source_id);
        w.u64(edge.target_id);
        w.u32(static_cast<std::uint32_t>(edge.edge_type));
        w.u8(edge.confidence ? 1 : 0);
        if (edge.confidence) w.f64(*edge.confidence);
        w.properties(edge.properties);
    });
}

void append_text_list(std::span<const std::string_view> texts, std::string& out) {
    write_appended(out, encoded_text_list_size(texts), [&](Writer w) {
        w.u64(texts.size());
        for (std::string_view text : texts) w.text(text);
    });
}

// The encode_* forms clear out first, so one buffer can be reused record after record.
void encode_node(const Node& node, std::string& out) {
    out.clear();
    append_node(node, out);
}

void encode_edge(const Edge& edge, std::string& out) {
    out.clear();
    append_edge(edge, out);
}

void encode_text_list(std::span<const std::string_view> texts, std::string& out) {
    out.clear();
    append_text_list(texts, out);
}

void encode_file_stamp(const FileStamp& stamp, std::string& out) {
    out.clear();
    // kFileStampSize must equal the 16 bytes written by the two u64 calls.
    write_appended(out, kFileStampSize, [&](Writer w) {
        w.u64(stamp.mtime_seconds);
        w.u64(stamp.size);
    });
}

std::string encode_node(const Node& node) {
    std::string out;
    encode_node(node, out);
    return out;
}

std::string encode_edge(const Edge& edge) {
    std::string out;
    encode_edge(edge, out);
    return out;
}

std::string encode_text_list(std::span<const std::string_view> texts) {
    std::string out;
    encode_text_list(texts, out);
    return out;
}

std::string encode_file_stamp(const FileStamp& stamp) {
    std::string out;
    encode_file_stamp(stamp, out);
    return out;
}

// Reads stop at the first failure, whose message becomes the error; fields read before it stay
// overwritten in view. The label cast below is in range because discriminant rejects values of
// kNodeLabelCount and above. Bytes left after the properties are not checked.
Decoded<void> decode_node_view(std::string_view bytes, NodeView& view) {
    ByteReader in(bytes);
    std::uint32_t label = 0;
    bool has_file_path = false;
    if (!in.u64(view.id) || !in.discriminant(label, kNodeLabelCount) || !in.text(view.name) ||
        !in.text(view.qualified_name) || !in.presence(has_file_path))
        return std::unexpected(std::move(in).error());
    view.label = static_cast<NodeLabel>(label);
    if (has_file_path) {
        // Reset when absent, so a view reused across records never keeps an earlier path.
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
        // Any 64-bit pattern is accepted as the confidence, NaN included.
        if (!in.f64(view.confidence.emplace())) return std::unexpected(std::move(in).error());
    } else {
        view.confidence.reset();
    }
    if (!in.properties(view.properties.count, view.properties.pairs)) return std::unexpected(std::move(in).error());
    return {};
}

Decoded<Node> decode_node(std::string_view bytes) {
    NodeView view;
    // Decoding checks every field through the view before to_node builds the owning Node.
    if (auto checked = decode_node_view(bytes, view); !checked) return std::unexpected(std::move(checked.error()));
    return to_node(view);
}

Decoded<Edge> decode_edge(std::string_view bytes) {
    EdgeView view;
    if (auto checked = decode_edge_view(bytes, view); !checked) return std::unexpected(std::move(checked.error()));
    return to_edge(view);
}

Decoded<std::vector<std::string>> decode_text_list(std::string_view bytes) {
    return decode_texts<std::string>(bytes);
}

Decoded<std::vector<std::string_view>> decode_text_list_views(std::string_view bytes) {
    return decode_texts<std::string_view>(bytes);
}

// Fewer than 16 bytes fails with the end-of-file message. Bytes beyond the two fields are ignored.
Decoded<FileStamp> decode_file_stamp(std::string_view bytes) {
    ByteReader in(bytes);
    FileStamp stamp;
    if (!in.u64(stamp.mtime_seconds) || !in.u64(stamp.size)) return std::unexpected(std::move(in).error());
    return stamp;
}

}  // namespace mivora
