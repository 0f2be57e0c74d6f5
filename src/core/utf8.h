// UTF-8 helpers: validation with a precise error position, lossy conversion of
// file-system bytes, and full Unicode lower- and upper-casing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence; absent when the input ends in the middle
    // of an otherwise valid sequence.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I".
    std::string describe() const;
};

// The first error of text, or nothing when text is valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view text);
inline bool valid_utf8(std::string_view text) { return !utf8_error(text); }

// Invalid sequences (each maximal invalid subpart) become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing (one code point may become several). Input must be
// valid UTF-8.
std::string to_lower_full(std::string_view text);

// Full Unicode upper-casing (ß becomes SS). Input must be valid UTF-8.
std::string to_upper_full(std::string_view text);

// text without its leading and trailing Unicode white space (ASCII white
// space, U+0085, U+00A0 and the Zs/Zl/Zp characters). Input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace mivora
