// Text forms of store keys built without a heap string per key.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

// An id as a key: plain decimal digits, no sign or padding.
class DecimalText {
public:
    explicit DecimalText(std::uint64_t value)
        : end_(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr) {}
    std::string_view view() const { return {digits_, static_cast<std::size_t>(end_ - digits_)}; }

private:
    char digits_[20];
    char* end_;
};

// Many keys built one after another into one buffer.
class KeyBuffer {
public:
    void reserve(std::size_t keys, std::size_t bytes) {
        ends_.reserve(keys);
        bytes_.reserve(bytes);
    }
    KeyBuffer& append(std::string_view part) {
        bytes_ += part;
        return *this;
    }
    KeyBuffer& append_decimal(std::uint64_t value) { return append(DecimalText(value).view()); }
    void end_key() { ends_.push_back(bytes_.size()); }

    // One view per finished key, in the order built. Valid while the buffer
    // lives and no more bytes are appended.
    std::vector<std::string_view> views() const {
        std::vector<std::string_view> out;
        out.reserve(ends_.size());
        std::size_t begin = 0;
        for (std::size_t end : ends_) {
            out.emplace_back(bytes_.data() + begin, end - begin);
            begin = end;
        }
        return out;
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

}  // namespace mivora
