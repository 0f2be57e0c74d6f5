// JSON text, UTF-8 helpers, path pieces and error messages.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "check.h"
#include "core/error.h"
#include "core/json.h"
#include "core/path.h"
#include "core/utf8.h"

using namespace mivora;

// Each case pairs a double with the exact text format_double must give. Integral values keep a
// trailing ".0". Exponent form starts at 1e16: 1e15 stays plain, while 1e16 becomes "1e+16".
// Below, 0.00001 stays plain, while 1e-6 becomes "1e-6", with no padded exponent digits. The 0.1 +
// 0.2 case and the largest and smallest doubles check that every digit needed to tell the value
// apart is kept.
TEST(float_text_follows_the_plain_and_exponent_rules) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},         {0.95, "0.95"},      {0.9, "0.9"},         {0.55, "0.55"},
        {1500.0, "1500.0"},   {12.5, "12.5"},      {0.001, "0.001"},     {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {1.5e20, "1.5e+20"}, {1e-6, "1e-6"}, {0.00001, "0.00001"},
        {2.5e-6, "2.5e-6"},   {1e-7, "1e-7"},      {0.0, "0.0"},         {-0.0, "-0.0"},
        {-2.75, "-2.75"},     {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345.6, "123456789012345.6"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    // All cases run even after a failure, so one bad format shows every mismatch at once.
    for (const auto& [value, text] : cases) CHECK_EQ(format_double(value), std::string(text));
}

TEST(non_finite_numbers_are_null) {
    JsonWriter out;
    out.begin_array()
        .number(std::numeric_limits<double>::infinity())
        .number(std::nan(""))
        .optional_number(std::nullopt)
        .number(0.75)
        .end_array();
    CHECK_EQ(out.text(), std::string("[null,null,null,0.75]"));
}

TEST(strings_escape_only_what_json_requires) {
    JsonWriter out;
    out.string(std::string("a\"b\\c\b\f\n\r\t\x01\x1b\x1f/\x7f", 15) + "\xCE\xB1\xE4\xB8\xAD");
    CHECK_EQ(out.text(), std::string("\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001b\\u001f/\x7f\xCE\xB1\xE4\xB8\xAD\""));
    JsonWriter nul;
    nul.string(std::string_view("\0", 1));
    CHECK_EQ(nul.text(), std::string("\"\\u0000\""));
}

TEST(objects_and_arrays_are_compact) {
    JsonWriter out;
    // The largest uint64 must be written in full, not through a double. Empty containers and an
    // empty string check that nothing is dropped or padded, and no spaces appear after colons or
    // commas.
    out.begin_object().key("a").uint(18446744073709551615ULL).key("b").begin_array().boolean(true).null()
        .begin_object().end_object().end_array().key("c").string("").end_object();
    CHECK_EQ(out.text(), std::string("{\"a\":18446744073709551615,\"b\":[true,null,{}],\"c\":\"\"}"));
}

TEST(utf8_errors_are_described_precisely) {
    // The byte count in each message is how many bytes were taken before the sequence failed.
    // "\xE2\x82x" reads two bytes and then meets the non-continuation 'x', so it reports 2 from
    // index 0. "incomplete" is used only when the input ends inside a sequence. The last three
    // cases are rejected at their first byte, so they report 1.
    const std::pair<std::string, const char*> cases[] = {
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
        {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& [bytes, text] : cases) {
        auto err = utf8_error(bytes);
        CHECK(err.has_value());
        // The describe call is guarded so that a missing error is reported once by CHECK instead
        // of dereferencing an empty optional.
        if (err) CHECK_EQ(err->describe(), std::string(text));
    }
    // ASCII, a two-byte sequence and a four-byte sequence together are accepted.
    CHECK(valid_utf8("plain \xCE\xB1\xF0\x9F\x98\x80"));
}

TEST(lossy_conversion_replaces_each_maximal_invalid_part) {
    // Each maximal invalid run becomes one three-byte replacement sequence. The cut-off "\xE2\x82"
    // counts as one run, while "\xFF\xFE" is two separate bad bytes and so gives two replacements.
    CHECK_EQ(lossy_utf8("a\xFF" "b"), std::string("a\xEF\xBF\xBD" "b"));
    CHECK_EQ(lossy_utf8("\xE2\x82x"), std::string("\xEF\xBF\xBDx"));
    CHECK_EQ(lossy_utf8("\xF0\x9F\x98"), std::string("\xEF\xBF\xBD"));
    CHECK_EQ(lossy_utf8("\xFF\xFE"), std::string("\xEF\xBF\xBD\xEF\xBF\xBD"));
    CHECK_EQ(lossy_utf8("ok"), std::string("ok"));
}

TEST(full_lower_casing) {
    CHECK_EQ(to_lower_full("JsonParser"), std::string("jsonparser"));
    CHECK_EQ(to_lower_full("\xCE\x91\xCE\x92\xCE\x93"), std::string("\xCE\xB1\xCE\xB2\xCE\xB3"));  // ΑΒΓ
    // The output can be longer than the input, so callers can't assume the lowered text keeps its
    // byte length. Text without case, such as the last case, is returned unchanged.
    CHECK_EQ(to_lower_full("\xC4\xB0"), std::string("i\xCC\x87"));  // İ becomes two code points
    CHECK_EQ(to_lower_full("\xC3\x9C" "BER"), std::string("\xC3\xBC" "ber"));
    CHECK_EQ(to_lower_full("\xE4\xB8\xAD"), std::string("\xE4\xB8\xAD"));
}

TEST(paths_join_with_one_separator) {
    // Exactly one '/' goes between the parts. A trailing slash on dir is not doubled, an empty dir
    // gives the bare name, and an empty name still leaves the separator, as in "repo/".
    const std::array<std::array<std::string_view, 3>, 5> cases{{
        {"repo", "a.py", "repo/a.py"},
        {"repo/", "a.py", "repo/a.py"},
        {"/", "a.py", "/a.py"},
        {"", "a.py", "a.py"},
        {"repo", "", "repo/"},
    }};
    for (const auto& [dir, name, expected] : cases) CHECK_EQ(join_path(dir, name), std::string(expected));
}

TEST(final_component_passes_over_empty_and_dot_components) {
    // Trailing empty and "." parts are skipped before the last part is taken, so "a/b/./" gives
    // "b". A last part of "..", or no part at all, gives nullopt rather than a guessed name.
    const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 9> cases{{
        {"a/b.py", "b.py"},
        {"b.py", "b.py"},
        {"a/b/", "b"},
        {"a/b/./", "b"},
        {"a//b", "b"},
        {"a/..", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    }};
    for (const auto& [path, expected] : cases) CHECK(final_component(path) == expected);
    // parent_dir drops the last part and its slash. A path without a slash has an empty parent.
    CHECK_EQ(std::string(parent_dir("a/b/c.py")), std::string("a/b"));
    CHECK(parent_dir("c.py").empty());
}

TEST(core_error_messages) {
    CHECK_EQ(CoreError::busy().message(), std::string("Pipeline busy \xE2\x80\x94 another index is running"));
    // The size 42 counts bytes: 14 before the three-byte sequence, 3 for it, and 25 after it.
    CHECK_EQ(CoreError::busy().message().size(), std::size_t{42});
    // The OS text for the errno is followed by "(os error N)". os_error_text gives the same text
    // without the "IO error: " prefix, and other() passes its text through unchanged.
    CHECK_EQ(CoreError::io_errno(2).message(), std::string("IO error: No such file or directory (os error 2)"));
    CHECK_EQ(CoreError::store("x").message(), std::string("Store error: x"));
    CHECK_EQ(CoreError::parse("tree-sitter returned None").message(),
             std::string("Parse error: tree-sitter returned None"));
    CHECK_EQ(CoreError::other("walker text").message(), std::string("walker text"));
    CHECK_EQ(CoreError::io(kInvalidUtf8Stream).message(), std::string("IO error: stream did not contain valid UTF-8"));
    CHECK_EQ(os_error_text(20), std::string("Not a directory (os error 20)"));
}

CHECK_MAIN
