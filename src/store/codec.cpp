#include "store/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/utf8.h"

namespace mivora {
namespace {

constexpr std::string_view kEndOfData = "io error: unexpected end of file";
constexpr std::string_view kTextPastEnd = "io error: ";
// A count prefix may be damaged: reserve at most this much before reading.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

template <class T>
std::size_t capped_reserve(std::uint64_t count) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / sizeof(T)));
}

template <class T>
T to_little_endian(T value) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
    return value;
}

std::size_t properties_size(const Properties& properties) {
    std::size_t size = 8;
    for (const auto& [key, value] : properties) size += 16 + key.size() + value.size();
    return size;
}

// Writes into a buffer already sized for the whole record.
class Writer {
public:
    explicit Writer(char* out) : out_(out) {}

    void u64(std::uint64_t value) { fixed(to_little_endian(value)); }
    void u32(std::uint32_t value) { fixed(to_little_endian(value)); }
    void u8(std::uint8_t value) { *out_++ = static_cast<char>(value); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void text(std::string_view text) {
        u64(text.size());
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

template <class Fill>
void write_exact(std::string& out, std::size_t size, Fill fill) {
    // Returns size, not the length handed in: libstdc++ 12 may pass the grown
    // capacity there.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        fill(Writer(data));
        return size;
    });
}

// Most names and paths are ASCII; checking eight bytes at a time skips the
// full UTF-8 check for them.
bool is_ascii(std::string_view bytes) {
    std::size_t i = 0;
    std::uint64_t high_bits = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        high_bits |= word;
    }
    for (; i < bytes.size(); ++i) high_bits |= static_cast<unsigned char>(bytes[i]);
    return (high_bits & 0x8080808080808080ULL) == 0;
}

DecodeError fail(std::string message) { return DecodeError{std::move(message)}; }

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    Decoded<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
    Decoded<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
    Decoded<double> f64() {
        auto bits = u64();
        if (!bits) return std::unexpected(bits.error());
        return std::bit_cast<double>(*bits);
    }

    // The tag of an optional value: false absent, true present.
    Decoded<bool> presence() {
        if (pos_ >= data_.size()) return std::unexpected(fail(std::string(kEndOfData)));
        const auto tag = static_cast<unsigned char>(data_[pos_++]);
        if (tag > 1) return std::unexpected(fail("tag for enum is not valid, found " + std::to_string(tag)));
        return tag == 1;
    }

    Decoded<std::string_view> text() {
        auto length = u64();
        if (!length) return std::unexpected(length.error());
        if (*length > data_.size() - pos_) return std::unexpected(fail(std::string(kTextPastEnd)));
        const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(*length));
        pos_ += bytes.size();
        if (is_ascii(bytes)) return bytes;
        if (auto bad = utf8_error(bytes)) return std::unexpected(fail("string is not valid utf8: " + bad->describe()));
        return bytes;
    }

    Decoded<std::uint32_t> discriminant(std::size_t variant_count) {
        auto value = u32();
        if (!value) return value;
        if (*value >= variant_count)
            return std::unexpected(fail("invalid value: integer `" + std::to_string(*value) +
                                        "`, expected variant index 0 <= i < " + std::to_string(variant_count)));
        return value;
    }

    // Replaces the contents of properties.
    Decoded<void> properties(Properties& properties) {
        auto count = u64();
        if (!count) return std::unexpected(count.error());
        properties = Properties();
        if (*count == 0) return {};
        properties.reserve(capped_reserve<Properties::Entry>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto key = text();
            if (!key) return std::unexpected(key.error());
            auto value = text();
            if (!value) return std::unexpected(value.error());
            properties.set(std::string(*key), std::string(*value));
        }
        return {};
    }

    template <class Element>
    Decoded<std::vector<Element>> text_list() {
        auto count = u64();
        if (!count) return std::unexpected(count.error());
        std::vector<Element> texts;
        texts.reserve(capped_reserve<Element>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto text_read = text();
            if (!text_read) return std::unexpected(text_read.error());
            texts.emplace_back(*text_read);
        }
        return texts;
    }

private:
    template <class T>
    Decoded<T> fixed() {
        if (data_.size() - pos_ < sizeof(T)) return std::unexpected(fail(std::string(kEndOfData)));
        T value;
        std::memcpy(&value, data_.data() + pos_, sizeof value);
        pos_ += sizeof value;
        return to_little_endian(value);
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Propagates a decode failure out of the enclosing function.
#define MIVORA_READ(target, expression)                              \
    auto target = (expression);                                      \
    if (!target) return std::unexpected(std::move(target.error()))

}  // namespace

std::size_t encoded_size(const Node& node) {
    // id, label, two text lengths, file path tag, two lines: 37 fixed bytes.
    std::size_t size = 37 + node.name.size() + node.qualified_name.size() + properties_size(node.properties);
    if (node.file_path) size += 8 + node.file_path->size();
    return size;
}

std::size_t encoded_size(const Edge& edge) {
    // Two ids, the type and the confidence tag: 21 fixed bytes.
    return 21 + (edge.confidence ? 8 : 0) + properties_size(edge.properties);
}

std::size_t encoded_text_list_size(std::span<const std::string_view> texts) {
    std::size_t size = 8;
    for (std::string_view text : texts) size += 8 + text.size();
    return size;
}

void encode_node(const Node& node, std::string& out) {
    write_exact(out, encoded_size(node), [&](Writer w) {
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

void encode_edge(const Edge& edge, std::string& out) {
    write_exact(out, encoded_size(edge), [&](Writer w) {
        w.u64(edge.source_id);
        w.u64(edge.target_id);
        w.u32(static_cast<std::uint32_t>(edge.edge_type));
        w.u8(edge.confidence ? 1 : 0);
        if (edge.confidence) w.f64(*edge.confidence);
        w.properties(edge.properties);
    });
}

void encode_text_list(std::span<const std::string_view> texts, std::string& out) {
    write_exact(out, encoded_text_list_size(texts), [&](Writer w) {
        w.u64(texts.size());
        for (std::string_view text : texts) w.text(text);
    });
}

void encode_file_stamp(const FileStamp& stamp, std::string& out) {
    write_exact(out, kFileStampSize, [&](Writer w) {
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

Decoded<void> decode_node_into(std::string_view bytes, Node& out) {
    Reader in(bytes);
    MIVORA_READ(id, in.u64());
    MIVORA_READ(label, in.discriminant(kNodeLabelCount));
    out.id = *id;
    out.label = static_cast<NodeLabel>(*label);
    MIVORA_READ(name, in.text());
    out.name.assign(*name);
    MIVORA_READ(qualified_name, in.text());
    out.qualified_name.assign(*qualified_name);
    MIVORA_READ(has_file_path, in.presence());
    if (*has_file_path) {
        MIVORA_READ(file_path, in.text());
        out.file_path.emplace(*file_path);
    } else {
        out.file_path.reset();
    }
    MIVORA_READ(line_start, in.u32());
    MIVORA_READ(line_end, in.u32());
    out.line_start = *line_start;
    out.line_end = *line_end;
    return in.properties(out.properties);
}

Decoded<void> decode_edge_into(std::string_view bytes, Edge& out) {
    Reader in(bytes);
    MIVORA_READ(source_id, in.u64());
    MIVORA_READ(target_id, in.u64());
    MIVORA_READ(edge_type, in.discriminant(kEdgeTypeCount));
    MIVORA_READ(has_confidence, in.presence());
    out.source_id = *source_id;
    out.target_id = *target_id;
    out.edge_type = static_cast<EdgeType>(*edge_type);
    out.confidence.reset();
    if (*has_confidence) {
        MIVORA_READ(confidence, in.f64());
        out.confidence = *confidence;
    }
    return in.properties(out.properties);
}

Decoded<Node> decode_node(std::string_view bytes) {
    Node node;
    MIVORA_READ(done, decode_node_into(bytes, node));
    return node;
}

Decoded<Edge> decode_edge(std::string_view bytes) {
    Edge edge;
    MIVORA_READ(done, decode_edge_into(bytes, edge));
    return edge;
}

Decoded<std::vector<std::string>> decode_text_list(std::string_view bytes) {
    return Reader(bytes).text_list<std::string>();
}

Decoded<std::vector<std::string_view>> decode_text_list_views(std::string_view bytes) {
    return Reader(bytes).text_list<std::string_view>();
}

Decoded<FileStamp> decode_file_stamp(std::string_view bytes) {
    Reader in(bytes);
    MIVORA_READ(mtime_seconds, in.u64());
    MIVORA_READ(size, in.u64());
    return FileStamp{*mtime_seconds, *size};
}

#undef MIVORA_READ

}  // namespace mivora
