// The JSON text builder: escaping and number formatting.
#include "core/json.h"

#include <charconv>
#include <cmath>

namespace mivora {

// need_comma_ is true after a complete value and false after an opening bracket or a key, so a
// comma is written only between sibling values. Closing brackets never call this, since they take
// no comma.
void JsonWriter::separate() {
    if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

// The name goes through string(), which writes any comma before the member. need_comma_ is then
// cleared so the value after the colon gets none.
JsonWriter& JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    separate();
    out_ += '"';
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x20 up, other than quote and backslash, are copied later as whole runs.
        // Bytes 0x80 and above pass through unescaped, so UTF-8 text keeps its bytes.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    // Appends the run after the last escaped byte, or the whole text when nothing was escaped.
    out_.append(text.substr(run));
    out_ += '"';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::uint(std::uint64_t value) {
    separate();
    char buf[24];
    // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    // NaN and the infinities have no JSON form and are written as null.
    if (!std::isfinite(value)) return null();
    separate();
    out_ += format_double(value);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::optional_number(const std::optional<double>& value) {
    return value ? number(*value) : null();
}

std::string format_double(double value) {
    std::string out;
    // The sign comes from signbit, so -0.0 gives "-0.0" and not "0.0".
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    // Shortest round-trip digits in scientific form: d[.ddd]e±X
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double: 1234.5 gives "1.2345e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp = 0;
    // Skips a '+' after the 'e', which from_chars does not accept; a '-' is left for it to read.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    const int n = static_cast<int>(digits.size());
    // Exponents -5 to 15 are written positionally. Digits "1" with exp 2 give "100.0"; "12345"
    // with exp 3 give "1234.5"; "25" with exp -3 give "0.0025".
    if (exp >= -5 && exp <= 15) {
        if (exp >= n - 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exp - n + 1), '0');
            out += ".0";
        } else if (exp >= 0) {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        // Outside that range the form is d[.ddd]e±X with no leading zeros in the exponent, so 1e16
        // gives "1e+16" and 1.5e-7 gives "1.5e-7".
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exp > 0 ? "e+" : "e-";
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

}  // namespace mivora
