// Compact JSON text builder for the result documents. It writes straight into
// one growing buffer; the caller is responsible for well-formed nesting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

class JsonWriter {
public:
    JsonWriter() { out_.reserve(128); }

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& uint(std::uint64_t value);
    JsonWriter& number(double value);  // null when not finite
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& optional_string(const std::optional<std::string>& text);
    JsonWriter& optional_number(const std::optional<double>& value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

// The float text of a finite double, per the document rules ("1.0", "1e+16").
std::string format_double(double value);

}  // namespace mivora
