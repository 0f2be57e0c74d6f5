// Record encoding: exact layouts, round trips, and every decode failure.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "check.h"
#include "store/codec.h"

using namespace mivora;
using namespace std::string_literals;

// The largest single allocation since the last reset, so a test can tell
// that a damaged count did not make the decoder reserve for it.
static std::size_t& largest_allocation() {
    // Only raised by the replaced operator new below; each test that reads it sets it to 0 first.
    static std::size_t largest = 0;
    return largest;
}

// GCC pairs the inlined malloc and free below with new and delete and
// warns, although both sides are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Every allocation in this test program goes through here, so the largest size is recorded. A
    // size of 0 is passed to malloc as 1, since new must still return a usable non-null pointer.
    if (size > largest_allocation()) largest_allocation() = size;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms free with std::free because the memory came from malloc; the sized form
// ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Lowercase hex, high nibble first, two characters per byte, so a layout can be compared and
// printed as text.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Inverse of hex for lowercase digits only; a trailing odd character is dropped.
std::string unhex(std::string_view text) {
    std::string out;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return out;
}

// Little-endian: the lowest byte comes first, e.g. 0x0102 gives bytes 02 01 followed by six zero
// bytes.
std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// The low four bytes of le64, i.e. a little-endian 32-bit value.
std::string le32(std::uint32_t v) { return le64(v).substr(0, 4); }
// A text as the codec lays it out: an 8-byte length, then the bytes, e.g. "ab" becomes
// 0200000000000000 6162.
std::string text(std::string_view t) { return le64(t.size()) + std::string(t); }

Node make_node(std::uint64_t id, NodeLabel label, std::string name, std::string qualified_name,
               std::optional<std::string> file_path, std::uint32_t line_start, std::uint32_t line_end,
               std::vector<std::pair<std::string, std::string>> properties = {}) {
    Node node{id, label, std::move(name), std::move(qualified_name), std::move(file_path), line_start, line_end, {}};
    for (auto& [k, v] : properties) node.properties.set(k, v);
    return node;
}

Edge make_edge(std::uint64_t source, std::uint64_t target, EdgeType type, std::optional<double> confidence,
               std::vector<std::pair<std::string, std::string>> properties = {}) {
    Edge edge{source, target, type, confidence, {}};
    for (auto& [k, v] : properties) edge.properties.set(k, v);
    return edge;
}

// Confidence is compared bit for bit, so a NaN matches itself and -0.0 does not match 0.0, which
// == would get wrong in both cases.
bool same_edge(const Edge& a, const Edge& b) {
    const bool same_confidence =
        a.confidence.has_value() == b.confidence.has_value() &&
        (!a.confidence || std::memcmp(&*a.confidence, &*b.confidence, sizeof(double)) == 0);
    return a.source_id == b.source_id && a.target_id == b.target_id && a.edge_type == b.edge_type &&
           same_confidence && a.properties == b.properties;
}

// Gives "<decoded>" on success, so a decode expected to fail but that succeeds shows up as a
// message mismatch.
template <class T>
std::string failure(const Decoded<T>& decoded) {
    return decoded ? std::string("<decoded>") : decoded.error().message;
}

}  // namespace

// 29 bytes = 8 source + 8 target + 4 edge type (Calls is 2) + 1 absent-confidence tag + 8 property
// count.
TEST(edge_worked_example_is_29_bytes) {
    const std::string bytes = encode_edge(make_edge(1, 2, EdgeType::Calls, std::nullopt));
    CHECK_EQ(hex(bytes), std::string("0100000000000000" "0200000000000000" "02000000" "00" "0000000000000000"));
}

TEST(node_layout_is_exact) {
    // 45 = 8 id + 4 label + 8 name length + 8 qualified-name length + 1 file-path tag + 4
    // line_start + 4 line_end + 8 property count. A default Node encodes as all zeros.
    CHECK_EQ(encode_node(Node{}).size(), std::size_t{45});
    CHECK_EQ(hex(encode_node(Node{})), std::string(90, '0'));

    // Method encodes as 4, and a present file path has tag 1 followed by its text. line_end
    // 0x01000009 sets the lowest and highest bytes, which shows all four are written in
    // little-endian order.
    const Node node = make_node(0x0102030405060708, NodeLabel::Method, "ab", "x::ab", "f.py", 3, 0x01000009,
                                {{"k", "vv"}});
    const std::string expected = le64(0x0102030405060708) + le32(4) + text("ab") + text("x::ab") + "\x01" +
                                 text("f.py") + le32(3) + le32(0x01000009) + le64(1) + text("k") + text("vv");
    CHECK_EQ(hex(encode_node(node)), hex(expected));
    // The fixed 45 bytes, plus the name "ab" (2), "x::ab" (5), the file path's length (8) and
    // "f.py" (4), two property length prefixes (16), "k" (1) and "vv" (2).
    CHECK_EQ(encoded_size(node), std::size_t{45 + 2 + 5 + 8 + 4 + 16 + 1 + 2});
}

TEST(edge_layout_with_confidence_and_properties) {
    // DataFlows encodes as 14. Confidence 0.5 follows tag 1 as a little-endian IEEE double,
    // 000000000000e03f. "é" takes 2 bytes in UTF-8.
    const Edge edge = make_edge(7, 0xFFFFFFFFFFFFFFFF, EdgeType::DataFlows, 0.5, {{"via", "é"}});
    const std::string expected = le64(7) + le64(0xFFFFFFFFFFFFFFFF) + le32(14) + "\x01" +
                                 unhex("000000000000e03f") + le64(1) + text("via") + text("é");
    CHECK_EQ(hex(encode_edge(edge)), hex(expected));
    // 29 + 8 for the double + 16 for two property length prefixes + 3 for "via" + 2 for "é".
    CHECK_EQ(encoded_size(edge), std::size_t{29 + 8 + 16 + 3 + 2});
}

TEST(text_list_and_file_stamp_layouts) {
    // An empty list is just its 8-byte zero count, which is 16 hex zeros.
    CHECK_EQ(hex(encode_text_list({})), std::string(16, '0'));
    const std::string_view texts[] = {"1:2:CALLS", ""};
    CHECK_EQ(hex(encode_text_list(texts)), hex(le64(2) + text("1:2:CALLS") + text("")));
    // A stamp is two little-endian 64-bit values: mtime seconds, then size.
    CHECK_EQ(hex(encode_file_stamp(FileStamp{1700000000, 42})), hex(le64(1700000000) + le64(42)));
}

TEST(encoders_reuse_the_buffer_and_replace_its_contents) {
    // The buffer starts longer than any record here; the sizes checked below show encoders
    // overwrite it rather than append to it.
    std::string out = "stale contents that are longer than the record";
    encode_edge(make_edge(1, 2, EdgeType::Calls, std::nullopt), out);
    CHECK_EQ(out.size(), std::size_t{29});
    encode_file_stamp(FileStamp{1, 2}, out);
    CHECK_EQ(out, le64(1) + le64(2));
}

TEST(nodes_round_trip) {
    // Covers a default node, an absent path, multibyte UTF-8 names, an empty property key and
    // value, and maximum id and line values with a present but empty path.
    const std::vector<Node> cases = {
        Node{},
        make_node(1, NodeLabel::Project, "shop", "shop", std::nullopt, 0, 0),
        make_node(42, NodeLabel::Test, "naïve_名前", "shop::a/b.py::C.naïve_名前", "a/b.py", 10, 20,
                  {{"route_path", "/users/{id}"}, {"route_method", "GET"}, {"", ""}}),
        make_node(std::numeric_limits<std::uint64_t>::max(), NodeLabel::Route, "", "", "",
                  std::numeric_limits<std::uint32_t>::max(), 1),
    };
    for (const Node& node : cases) {
        const std::string bytes = encode_node(node);
        CHECK_EQ(bytes.size(), encoded_size(node));
        auto decoded = decode_node(bytes);
        CHECK(decoded.has_value());
        if (decoded) CHECK(*decoded == node);
        // Bytes after a complete record are ignored.
        auto padded = decode_node(bytes + "trailing\xFF");
        CHECK(padded.has_value() && *padded == node);
    }
}

TEST(every_label_and_edge_type_round_trips) {
    // Every label index from 0 up to but not including kNodeLabelCount must survive a round trip.
    for (std::size_t i = 0; i < kNodeLabelCount; ++i) {
        Node node;
        node.label = static_cast<NodeLabel>(i);
        auto decoded = decode_node(encode_node(node));
        CHECK(decoded && decoded->label == node.label);
    }
    for (std::size_t i = 0; i < kEdgeTypeCount; ++i) {
        // A -0.0 confidence checks that the sign bit survives, which same_edge compares bitwise.
        const Edge edge = make_edge(3, 4, static_cast<EdgeType>(i), -0.0);
        auto decoded = decode_edge(encode_edge(edge));
        CHECK(decoded && same_edge(*decoded, edge));
    }
}

TEST(edges_round_trip) {
    // A NaN confidence must come back with the same bits; == alone could not show this.
    const std::vector<Edge> cases = {
        make_edge(1, 2, EdgeType::Calls, std::nullopt),
        make_edge(5, 5, EdgeType::SimilarTo, 0.85, {{"similarity", "0.85"}}),
        make_edge(0, 9, EdgeType::CoChanged, std::numeric_limits<double>::quiet_NaN(), {{"a", "1"}, {"b", "2"}}),
    };
    for (const Edge& edge : cases) {
        const std::string bytes = encode_edge(edge);
        CHECK_EQ(bytes.size(), encoded_size(edge));
        auto decoded = decode_edge(bytes + "x");
        CHECK(decoded && same_edge(*decoded, edge));
    }
}

TEST(text_lists_and_stamps_round_trip) {
    // The owned decoder and the view decoder must give the same texts, including an empty one and
    // multibyte ones.
    const std::string_view texts[] = {"shop::a.py::f", "", "ünï"};
    const std::string bytes = encode_text_list(texts);
    auto owned = decode_text_list(bytes);
    auto views = decode_text_list_views(bytes);
    CHECK(owned && *owned == (std::vector<std::string>{"shop::a.py::f", "", "ünï"}));
    CHECK(views && *views == (std::vector<std::string_view>{"shop::a.py::f", "", "ünï"}));
    auto stamp = decode_file_stamp(encode_file_stamp(FileStamp{std::numeric_limits<std::uint64_t>::max(), 7}));
    CHECK(stamp && *stamp == (FileStamp{std::numeric_limits<std::uint64_t>::max(), 7}));
}

TEST(duplicate_property_keys_keep_the_value_read_last) {
    // Edge type 2 (Calls) and tag 0 (no confidence), then three properties with "k" read twice.
    // The s suffix is needed because a plain "\x00" appended to a std::string stops at its NUL and
    // adds nothing.
    const std::string bytes = le64(1) + le64(2) + le32(2) + "\x00"s + le64(3) + text("k") + text("first") +
                              text("j") + text("x") + text("k") + text("last");
    auto edge = decode_edge(bytes);
    CHECK(edge.has_value());
    if (!edge) return;
    CHECK_EQ(edge->properties.size(), std::size_t{2});
    CHECK(edge->properties.find("k") && *edge->properties.find("k") == "last");
}

TEST(decode_failures_carry_exact_messages) {
    // Node offsets: id 0, label 8, name length 12, "a" 20, qualified-name length 21, "b" 29,
    // file-path tag 30.
    const std::string good_node = encode_node(make_node(1, NodeLabel::File, "a", "b", "c", 1, 2));
    const std::string good_edge = encode_edge(make_edge(1, 2, EdgeType::Calls, std::nullopt));
    // Offsets in good_node: label 8, name length 12, file path tag 30.
    auto with_byte = [](std::string bytes, std::size_t at, char value) {
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* what;
        std::string message;
        std::string actual;
    };
    // Edge offsets used here: type at 16, confidence tag at 20, property count at 21 through 28,
    // so a cut after 20 bytes loses the tag and a cut at 28 ends inside the count. The label and
    // type limits are the counts of labels (12) and edge types (15). A length that runs past the
    // end gives "io error: " with nothing after it.
    const Case cases[] = {
        {"empty node", "io error: unexpected end of file", failure(decode_node(""))},
        {"label 12", "invalid value: integer `12`, expected variant index 0 <= i < 12",
         failure(decode_node(with_byte(good_node, 8, 12)))},
        {"label max", "invalid value: integer `4294967295`, expected variant index 0 <= i < 12",
         failure(decode_node(le64(1) + le32(0xFFFFFFFF)))},
        {"edge type 15", "invalid value: integer `15`, expected variant index 0 <= i < 15",
         failure(decode_edge(with_byte(good_edge, 16, 15)))},
        {"edge cut after 20 bytes", "io error: unexpected end of file", failure(decode_edge(good_edge.substr(0, 20)))},
        {"edge cut inside the property count", "io error: unexpected end of file",
         failure(decode_edge(good_edge.substr(0, 28)))},
        {"confidence tag 2", "tag for enum is not valid, found 2", failure(decode_edge(with_byte(good_edge, 20, 2)))},
        {"confidence tag 255", "tag for enum is not valid, found 255",
         failure(decode_edge(with_byte(good_edge, 20, '\xFF')))},
        {"file path tag 7", "tag for enum is not valid, found 7", failure(decode_node(with_byte(good_node, 30, 7)))},
        {"confidence missing after tag", "io error: unexpected end of file",
         failure(decode_edge(with_byte(good_edge, 20, 1)))},
        {"name length past the end", "io error: ", failure(decode_node(with_byte(good_node, 12, 100)))},
        {"text length prefix cut", "io error: unexpected end of file", failure(decode_node(good_node.substr(0, 16)))},
        {"invalid byte in name", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2",
         failure(decode_node(le64(1) + le32(3) + text("ab\xFF" "cd")))},
        {"invalid byte inside an eight-byte word",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 3",
         failure(decode_node(le64(1) + le32(3) + text("abc\x80" "defghijklm")))},
        {"invalid byte after the whole words",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 8",
         failure(decode_node(le64(1) + le32(3) + text("abcdefgh\xFF" "ij")))},
        {"bad continuation in qualified name",
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1",
         failure(decode_node(le64(1) + le32(3) + text("ok") + text("x\xE2\x82Y")))},
        {"incomplete sequence at the end of a text",
         "string is not valid utf8: incomplete utf-8 byte sequence from index 2",
         failure(decode_node(le64(1) + le32(3) + text("ab\xE2\x82") + "more bytes after it"))},
        {"invalid property value", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0",
         failure(decode_edge(good_edge.substr(0, 21) + le64(1) + text("k") + text("\x80")))},
        {"list element past the end", "io error: ", failure(decode_text_list(le64(1) + le64(5) + "abc"))},
        {"list element invalid", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1",
         failure(decode_text_list_views(le64(1) + text("a\xC0" "b")))},
        {"stamp of 15 bytes", "io error: unexpected end of file", failure(decode_file_stamp(std::string(15, '\0')))},
    };
    // Each mismatch is reported with its description and the message actually produced, so it is
    // clear which case failed.
    for (const Case& c : cases) {
        if (c.actual != c.message) check::fail(__FILE__, __LINE__, std::string(c.what) + ": " + c.actual);
    }
}

TEST(views_point_into_the_bytes_and_a_reused_view_is_replaced_whole) {
    // with_all has a multibyte name, a file path and two properties; bare has neither path nor
    // properties.
    const std::string with_all = encode_node(
        make_node(7, NodeLabel::Method, "ünï", "m::C.ünï", "src/m.py", 3, 9, {{"route_path", "/a"}, {"k", "v"}}));
    const std::string bare = encode_node(make_node(8, NodeLabel::Class, "C", "m::C", std::nullopt, 1, 2));
    // One view is reused for both nodes, so decoding bare must clear the path and properties left
    // from with_all.
    NodeView view;
    CHECK(decode_node_view(with_all, view).has_value());
    // The views point into the input bytes rather than copying them, so the bytes must outlive the
    // view.
    auto inside = [](std::string_view text, const std::string& bytes) {
        return text.data() >= bytes.data() && text.data() + text.size() <= bytes.data() + bytes.size();
    };
    CHECK(inside(view.name, with_all) && inside(view.qualified_name, with_all) && inside(*view.file_path, with_all));
    CHECK(to_node(view) == *decode_node(with_all));
    CHECK(decode_node_view(bare, view).has_value());
    CHECK(!view.file_path && view.properties.count == 0);
    CHECK(to_node(view) == *decode_node(bare));

    const std::string weighted = encode_edge(make_edge(1, 2, EdgeType::CoChanged, 0.75, {{"co_changes", "4"}}));
    const std::string plain = encode_edge(make_edge(3, 4, EdgeType::Calls, std::nullopt));
    EdgeView edge;
    CHECK(decode_edge_view(weighted, edge).has_value());
    CHECK(same_edge(to_edge(edge), *decode_edge(weighted)));
    CHECK(decode_edge_view(plain, edge).has_value());
    CHECK(!edge.confidence && edge.properties.count == 0);
    CHECK(same_edge(to_edge(edge), *decode_edge(plain)));
    // The views fail as the copying decoders do.
    CHECK_EQ(failure(decode_node_view(with_all.substr(0, with_all.size() - 1), view)),
             std::string("io error: "));
    // The first 29 bytes of weighted are source, target, type, tag 1 and the 8-byte double; a
    // property count of 1 and an invalid value then follow.
    CHECK_EQ(failure(decode_edge_view(weighted.substr(0, 29) + le64(1) + text("k") + text("\x80"), edge)),
             std::string("string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"));
}

TEST(damaged_counts_fail_at_the_end_of_data_without_reserving_for_them) {
    // Each count claims far more elements than the few bytes that follow, so decoding must run out
    // of data instead of trusting the count.
    const std::uint64_t counts[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 40, 50'000'000};
    for (std::uint64_t count : counts) {
        // Reset before each count so the limit below applies to that count's decodes alone.
        largest_allocation() = 0;
        auto list = decode_text_list(le64(count) + text("one"));
        auto views = decode_text_list_views(le64(count) + text("one"));
        auto edge = decode_edge(le64(1) + le64(2) + le32(0) + "\x00"s + le64(count) + text("k") + text("v"));
        CHECK_EQ(failure(list), std::string("io error: unexpected end of file"));
        CHECK_EQ(failure(views), std::string("io error: unexpected end of file"));
        CHECK_EQ(failure(edge), std::string("io error: unexpected end of file"));
        // The limit is 1 MiB plus 4096 bytes; no allocation may be sized from the claimed count.
        CHECK(largest_allocation() <= (std::size_t{1} << 20) + 4096);
    }
}

CHECK_MAIN
