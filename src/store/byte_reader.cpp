// Bounds-checked reads of encoded values.
#include "store/byte_reader.h"

#include "core/utf8.h"

namespace mivora {
namespace {

constexpr std::string_view kEndOfData = "io error: unexpected end of file";
constexpr std::string_view kTextPastEnd = "io error: ";

}  // namespace

// Texts with non-ASCII bytes are few; failures rarer still, so those paths
// stay out of line.
bool ByteReader::valid_text(std::string_view bytes) {
    const auto bad = utf8_error(bytes);
    if (!bad) return true;
    message_ = "string is not valid utf8: " + bad->describe();
    return false;
}

[[gnu::cold]] bool ByteReader::end_of_data() {
    message_ = kEndOfData;
    return false;
}

[[gnu::cold]] bool ByteReader::text_past_end() {
    message_ = kTextPastEnd;
    return false;
}

[[gnu::cold]] bool ByteReader::bad_tag(unsigned tag) {
    message_ = "tag for enum is not valid, found " + std::to_string(tag);
    return false;
}

[[gnu::cold]] bool ByteReader::bad_variant(std::uint32_t value, std::uint32_t variant_count) {
    message_ = "invalid value: integer `" + std::to_string(value) + "`, expected variant index 0 <= i < " +
               std::to_string(variant_count);
    return false;
}

}  // namespace mivora
