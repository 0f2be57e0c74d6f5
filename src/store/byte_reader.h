// Reads an encoded value front to back for the decoders. Every read checks
// its bounds (and texts their UTF-8) and returns false on failure, keeping
// the failure's message; the value it would have read is then unspecified.
// Messages are built only on failure, so a good record costs no allocation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "store/codec.h"

namespace mivora {

class ByteReader {
public:
    explicit ByteReader(std::string_view data) : at_(data.data()), end_(data.data() + data.size()) {}

    bool u64(std::uint64_t& out) { return fixed(out); }
    bool u32(std::uint32_t& out) { return fixed(out); }
    bool f64(double& out) {
        std::uint64_t bits = 0;
        if (!fixed(bits)) return false;
        out = std::bit_cast<double>(bits);
        return true;
    }
    // The tag of an optional value: false absent, true present.
    bool presence(bool& out) {
        if (at_ == end_) [[unlikely]]
            return end_of_data();
        const auto tag = static_cast<unsigned char>(*at_++);
        if (tag > 1) [[unlikely]]
            return bad_tag(tag);
        out = tag == 1;
        return true;
    }
    bool discriminant(std::uint32_t& out, std::uint32_t variant_count) {
        if (!fixed(out)) return false;
        if (out >= variant_count) [[unlikely]]
            return bad_variant(out, variant_count);
        return true;
    }
    bool text(std::string_view& out) {
        std::uint64_t length = 0;
        if (!fixed(length)) return false;
        if (length > remaining()) [[unlikely]]
            return text_past_end();
        out = std::string_view(at_, static_cast<std::size_t>(length));
        at_ += out.size();
        return is_ascii(out) || valid_text(out);
    }
    // A map's count and pairs, every text checked; bytes receives the pairs.
    bool properties(std::uint64_t& count, std::string_view& bytes) {
        if (!fixed(count)) return false;
        const char* const begin = at_;
        std::string_view ignored;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!text(ignored) || !text(ignored)) return false;
        bytes = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
        return true;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
    DecodeError error() && { return DecodeError{std::move(message_)}; }

private:
    template <class T>
    bool fixed(T& out) {
        if (remaining() < sizeof(T)) [[unlikely]]
            return end_of_data();
        std::memcpy(&out, at_, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
        at_ += sizeof(T);
        return true;
    }

    // Most names and paths are ASCII; eight bytes at a time skips the full
    // UTF-8 check for them.
    static bool is_ascii(std::string_view bytes) {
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

    bool valid_text(std::string_view bytes);
    bool end_of_data();
    bool text_past_end();
    bool bad_tag(unsigned tag);
    bool bad_variant(std::uint32_t value, std::uint32_t variant_count);

    const char* at_;
    const char* end_;
    std::string message_;
};

}  // namespace mivora
