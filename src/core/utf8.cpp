// UTF-8 validation, lossy conversion and full Unicode case mapping.
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mivora {
namespace {

// Entries are sorted by code so lower_bound can search them. mapped is the full mapping and may
// hold several code points.
struct CaseEntry {
    char32_t code;
    const char* mapped;  // UTF-8
};

// Generated at build time from the interpreter's Unicode tables.
#include "lower_table.inc"
#include "upper_table.inc"

// Returns 0 for continuation bytes 80..BF, for C0 and C1 (which could only start overlong two-byte
// forms), and for F5..FF (which would pass U+10FFFF).
std::size_t lead_width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the sequence at text[i]; returns its width, or fills err.
std::size_t check_sequence(std::string_view text, std::size_t i, Utf8Error& err) {
    // Requires i < text.size(). valid_up_to is always set to i, the start of the sequence checked.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char first = s[i];
    const std::size_t width = lead_width(first);
    err.valid_up_to = i;
    if (width == 1) return 1;
    if (width == 0) { err.error_len = 1; return 0; }
    // A lead byte at the very end leaves error_len empty, which marks the sequence as incomplete
    // rather than invalid.
    if (i + 1 >= n) { err.error_len.reset(); return 0; }
    const unsigned char second = s[i + 1];
    bool second_ok;
    switch (width) {
        case 2: second_ok = is_cont(second); break;
        case 3:
            // After E0 the second byte must be A0..BF, which excludes overlong forms. After ED it
            // must be 80..9F, which excludes the surrogates U+D800..U+DFFF.
            second_ok = (first == 0xE0) ? (second >= 0xA0 && second <= 0xBF)
                      : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                        : is_cont(second);
            break;
        default:
            // After F0 the second byte must be 90..BF, which excludes overlong four-byte forms.
            // After F4 it must be 80..8F, which keeps the code point at or below U+10FFFF.
            second_ok = (first == 0xF0) ? (second >= 0x90 && second <= 0xBF)
                      : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                        : is_cont(second);
            break;
    }
    if (!second_ok) { err.error_len = 1; return 0; }
    // A sequence cut short by the end is incomplete. A wrong byte at k makes the first k bytes the
    // invalid part: E1 80 41 gives error_len 2.
    for (std::size_t k = 2; k < width; ++k) {
        if (i + k >= n) { err.error_len.reset(); return 0; }
        if (!is_cont(s[i + k])) { err.error_len = k; return 0; }
    }
    return width;
}

}  // namespace

std::string Utf8Error::describe() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // ASCII run fast path.
        if (static_cast<unsigned char>(text[i]) < 0x80) { ++i; continue; }
        Utf8Error err;
        const std::size_t w = check_sequence(text, i, err);
        if (w == 0) return err;
        i += w;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied whole without a second scan.
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        Utf8Error err;
        const std::size_t w = check_sequence(bytes, i, err);
        if (w) {
            out.append(bytes.substr(i, w));
            i += w;
        } else {
            // One U+FFFD replaces each invalid part, which is then skipped by its length. An empty
            // error_len arises only when the input ends, so nothing is left to read.
            out += "\xEF\xBF\xBD";
            if (!err.error_len) break;
            i += *err.error_len;
        }
    }
    return out;
}

namespace {

// ASCII by arithmetic, everything else through a sorted table of the code
// points whose full mapping differs.
template <std::size_t N>
std::string map_case_full(std::string_view text, const CaseEntry (&table)[N], bool upper) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            const bool flip = upper ? (b >= 'a' && b <= 'z') : (b >= 'A' && b <= 'Z');
            // ASCII letters differ by 32 between cases: 'a' (0x61) minus 32 is 'A' (0x41).
            out += static_cast<char>(flip ? (upper ? b - 32 : b + 32) : b);
            ++i;
            continue;
        }
        std::size_t w = lead_width(b);
        if (w == 0 || i + w > n) {  // not valid UTF-8: copy the byte through
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The lead keeps 5, 4 or 3 payload bits by width, and each continuation adds 6. C3 9F
        // gives (0x03 << 6) | 0x1F = U+00DF.
        char32_t c = (w == 2) ? (b & 0x1F) : (w == 3) ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < w; ++k) c = (c << 6) | (s[i + k] & 0x3F);
        const auto* end = table + N;
        // Binary search for c. A code point absent from the table maps to itself and its bytes are
        // copied unchanged.
        const auto* it = std::lower_bound(table, end, c, [](const CaseEntry& e, char32_t v) { return e.code < v; });
        if (it != end && it->code == c)
            out += it->mapped;
        else
            out.append(text.substr(i, w));
        i += w;
    }
    return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case_full(text, kLowerTable, false); }

std::string to_upper_full(std::string_view text) { return map_case_full(text, kUpperTable, true); }

namespace {

// The Unicode white-space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Space plus the range tab through carriage return: tab, line feed, vertical tab, form feed and
// carriage return.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class End { Front, Back };

// Length of the white-space character at that end of text, or 0.
std::size_t space_at(std::string_view text, End end) {
    if (text.empty()) return 0;
    if (ascii_space(end == End::Front ? text.front() : text.back())) return 1;
    // Matches are byte prefixes or suffixes. Because the input is valid UTF-8, each match is a
    // whole character.
    for (const std::string_view space : kWideSpaces)
        if (end == End::Front ? text.starts_with(space) : text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

// Strips one whole character per step until neither end is white space, so all-space text gives an
// empty view. The result points into the caller's storage.
std::string_view trim_unicode_space(std::string_view text) {
    while (const std::size_t width = space_at(text, End::Front)) text.remove_prefix(width);
    while (const std::size_t width = space_at(text, End::Back)) text.remove_suffix(width);
    return text;
}

}  // namespace mivora
