// Node search over a small stored graph: each filter, their order, the limit,
// and patterns that do not compile, backtrack without end or cannot be decided.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "check.h"
#include "temp_dir.h"
#include "query/name_pattern.h"
#include "query/search.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// Forty a's followed by '!': (a+)+$ cannot match it, and a backtracking matcher would try every
// way of splitting the a's before giving up.
const std::string kHostileName = std::string(40, 'a') + "!";

// Qualified names are chosen so that their byte order differs from the order
// of insertion: the search must follow the store's order.
std::string write_fixture(const TempDir& dir) {
    CodeGraph g("p", 1);
    auto fn = [&](NodeLabel label, const char* name, const std::string& qn) {
        return g.add_node(label, name, qn, std::string("app/x.py"), 1, 2);
    };
    const auto zeta = fn(NodeLabel::Function, "zeta", "p::app/z.py::zeta");
    const auto parse_args = fn(NodeLabel::Function, "parse_args", "p::app/parse.py::parse_args");
    fn(NodeLabel::Class, "JsonParser", "p::app/json.py::JsonParser");
    fn(NodeLabel::Method, "run", "p::app/json.py::ParseHelper.run");
    const auto get_user = fn(NodeLabel::Function, "get_user", "p::app/get.py::get_user");
    fn(NodeLabel::Function, "get_item", "p::app/get.py::get_item");
    fn(NodeLabel::Function, "main", "p::app/main.py::main");
    fn(NodeLabel::Method, "__init__", "p::app/main.py::App.__init__");
    fn(NodeLabel::Function, "__main__", "p::app/main.py::__main__");
    fn(NodeLabel::Function, "test_login", "p::tests/t.py::test_login");
    fn(NodeLabel::Class, "TestUser", "p::tests/t.py::TestUser");
    fn(NodeLabel::Function, "testing", "p::app/t2.py::testing");
    fn(NodeLabel::Function, "attest", "p::app/t2.py::attest");
    fn(NodeLabel::Function, "ÜBER_alpha", "p::app/u.py::ÜBER_alpha");
    fn(NodeLabel::Function, kHostileName.c_str(), "p::app/h.py::" + kHostileName);
    const auto loop = fn(NodeLabel::Function, "loop", "p::app/l.py::loop");
    // Two File nodes, joined below by a TestsFile edge; the route has no file path.
    const auto test_file = g.add_node(NodeLabel::File, "t.py", "p::tests/t.py::__file__", "tests/t.py", 0, 0);
    const auto subject = g.add_node(NodeLabel::File, "get.py", "p::app/get.py::__file__", "app/get.py", 0, 0);
    g.add_node(NodeLabel::Route, "GET /users", "p::route::GET::/users", std::nullopt, 0, 0);

    g.add_edge(Edge{parse_args, get_user, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{zeta, get_user, EdgeType::Calls, 0.9, {}});
    g.add_edge(Edge{loop, loop, EdgeType::Calls, 0.5, {}});  // counts twice in the degree
    g.add_edge(Edge{test_file, subject, EdgeType::TestsFile, std::nullopt, {}});

    const std::string db = (dir.path / "graph.gstore").string();
    auto store = open_store(db);
    CHECK(store.has_value());
    CHECK(store->write_graph(g).has_value());
    return db;
}

// An error becomes a single marker, so a failed search shows as a mismatch rather than an empty
// list.
std::vector<std::string> names_of(const Result<std::vector<Node>>& nodes) {
    std::vector<std::string> names;
    if (!nodes) return {"<error>"};
    for (const Node& n : *nodes) names.push_back(n.name);
    return names;
}

SearchQuery text(std::string q) {
    SearchQuery query;
    query.query = std::move(q);
    // A limit far above the fixture's 19 nodes, so only cases that set their own limit are cut
    // short.
    query.limit = 1000;
    return query;
}

}  // namespace

TEST(each_filter_keeps_the_right_nodes_in_store_order) {
    TempDir dir;
    const std::string db = write_fixture(dir);

    struct Case {
        const char* what;
        SearchQuery query;
        std::vector<std::string> names;
    };
    // Copies the query, applies the change to the copy and returns it, so each case starts from
    // its own query.
    auto with = [](SearchQuery q, auto&& change) { change(q); return q; };
    // Expected names follow qualified-name byte order. For Parse, p::app/json.py::JsonParser sorts
    // before p::app/json.py::ParseHelper.run, which sorts before p::app/parse.py::parse_args. With
    // an invalid pattern, get also matches get.py and GET /users, and p::app/get.py::__file__
    // precedes get_item because _ sorts before g. Excluding entry points drops main, __init__,
    // __main__, test_login, TestUser and the route.
    const std::vector<Case> cases = {
        {"text matches name or qualified name, case-insensitively",
         text("Parse"), {"JsonParser", "run", "parse_args"}},
        {"full Unicode lower-casing", text("über"), {"ÜBER_alpha"}},
        {"label", with(text(""), [](SearchQuery& q) { q.label = NodeLabel::Class; }), {"JsonParser", "TestUser"}},
        {"pattern", with(text("get"), [](SearchQuery& q) { q.name_pattern = "^get_"; }),
         {"get_item", "get_user"}},
        {"pattern is case-sensitive and Unicode-aware",
         with(text(""), [](SearchQuery& q) { q.name_pattern = "^\\p{Lu}+_"; }), {"ÜBER_alpha"}},
        {"invalid pattern switches the filter off",
         with(text("get"), [](SearchQuery& q) { q.name_pattern = "("; }),
         {"get.py", "get_item", "get_user", "GET /users"}},
        {"catastrophic pattern is decided without backtracking on the long name",
         with(text(""), [](SearchQuery& q) { q.name_pattern = "(a+)+$"; }), {"ÜBER_alpha", "zeta"}},
        {"entry points", with(text(""), [](SearchQuery& q) { q.exclude_entry_points = true; }),
         {"get.py", "get_item", "get_user", kHostileName, "JsonParser", "run", "loop", "parse_args", "attest",
          "testing", "ÜBER_alpha", "zeta", "t.py"}},
        {"max_degree 0 keeps only unconnected nodes",
         with(text("a"), [](SearchQuery& q) { q.max_degree = 0; }),
         {"get_item", kHostileName, "JsonParser", "run", "__init__", "__main__", "main", "attest", "testing",
          "ÜBER_alpha"}},
        {"a self-loop counts twice", with(text("loop"), [](SearchQuery& q) { q.max_degree = 1; }), {}},
        {"a self-loop counts twice (bound 2)", with(text("loop"), [](SearchQuery& q) { q.max_degree = 2; }),
         {"loop"}},
        {"relationship keeps callers and callees",
         with(text(""), [](SearchQuery& q) { q.relationship = relationship_from_name("CALLS"); }),
         {"get_user", "loop", "parse_args", "zeta"}},
        {"relationship TESTS_FILE keeps the test file and its subject",
         with(text(""), [](SearchQuery& q) { q.relationship = relationship_from_name("TESTS_FILE"); }),
         {"get.py", "t.py"}},
        {"relationship names are case-sensitive",
         with(text(""), [](SearchQuery& q) { q.relationship = relationship_from_name("calls"); }), {}},
        {"degree and relationship together",
         with(text(""), [](SearchQuery& q) {
             // CALLS alone keeps get_user, loop, parse_args and zeta. A bound of 1 then drops
             // get_user, which two nodes call, and loop, whose self-loop counts 2.
             q.relationship = relationship_from_name("CALLS");
             q.max_degree = 1;
         }),
         {"parse_args", "zeta"}},
        {"limit keeps the first nodes", with(text("get"), [](SearchQuery& q) { q.limit = 2; }),
         {"get.py", "get_item"}},
        {"limit 0", with(text(""), [](SearchQuery& q) { q.limit = 0; }), {}},
    };
    // A mismatch is reported with the case's description and the names found, and the loop goes
    // on, so every failing case shows in one run.
    for (const Case& c : cases) {
        const auto got = names_of(search_nodes(db, c.query));
        if (got != c.names) {
            std::string shown;
            for (const auto& n : got) shown += n + ", ";
            check::fail(__FILE__, __LINE__, std::string(c.what) + ": got " + shown);
        }
    }
}

TEST(results_are_complete_nodes) {
    TempDir dir;
    const std::string db = write_fixture(dir);
    auto got = search_nodes(db, text("parse_args"));
    CHECK(got.has_value() && got->size() == 1);
    if (!got || got->size() != 1) return;
    const Node& n = got->front();
    CHECK_EQ(n.qualified_name, std::string("p::app/parse.py::parse_args"));
    CHECK(n.label == NodeLabel::Function);
    // This is the path the fixture gives every definition, not the one inside the qualified name.
    CHECK(n.file_path == std::optional<std::string>("app/x.py"));
    CHECK_EQ(n.line_start, 1u);
    CHECK_EQ(n.line_end, 2u);
}

TEST(default_limit_is_50_smallest_qualified_names) {
    TempDir dir;
    CodeGraph g("p", 1);
    // Eighty names f100 to f179 of equal length, so byte order matches numeric order and the
    // default limit keeps f100 to f149.
    for (int i = 79; i >= 0; --i) {  // inserted in reverse
        const std::string name = "f" + std::to_string(100 + i);
        g.add_node(NodeLabel::Function, name, "p::m.py::" + name, std::string("m.py"), 1, 1);
    }
    const std::string db = (dir.path / "many.gstore").string();
    {
        auto store = open_store(db);
        CHECK(store && store->write_graph(g));
    }
    auto got = search_nodes(db, SearchQuery{});
    CHECK(got.has_value());
    if (!got) return;
    CHECK_EQ(got->size(), std::size_t{50});
    CHECK_EQ(got->front().name, std::string("f100"));
    CHECK_EQ(got->back().name, std::string("f149"));
}

TEST(a_damaged_node_past_the_limit_still_fails_the_search) {
    TempDir dir;
    CodeGraph g("p", 1);
    for (int i = 0; i < 60; ++i) {
        const std::string name = "f" + std::to_string(100 + i);
        g.add_node(NodeLabel::Function, name, "p::m.py::" + name, std::string("m.py"), 1, 1);
    }
    const std::string db = (dir.path / "damaged.gstore").string();
    {
        auto store = open_store(db);
        CHECK(store && store->write_graph(g));
    }
    sqlite3* raw = nullptr;
    // The raw update keeps the first 8 bytes and everything from byte 13 on, replacing the four
    // bytes in between for that one row.
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The label of the last node in key order set to 12.
    CHECK_EQ(sqlite3_exec(raw,
                          "UPDATE nodes SET value = substr(value, 1, 8) || x'0c000000' || substr(value, 13) "
                          "WHERE key = 'p::m.py::f159'",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(raw);

    SearchQuery first;
    first.limit = 1;
    SearchQuery with_degree;
    with_degree.max_degree = 5;
    // A limit of 1, a degree filter and the defaults all fail the same way, so the damaged row is
    // decoded even when the limit would stop before it.
    for (const SearchQuery& query : {first, with_degree, SearchQuery{}}) {
        auto got = search_nodes(db, query);
        CHECK(!got.has_value());
        if (!got) CHECK_EQ(got.error().message(),
                           std::string("Store error: invalid value: integer `12`, expected variant index 0 <= i < 12"));
    }
}

TEST(missing_database_gives_empty_result) {
    TempDir dir;
    // A database file that was never written gives an empty result, not an error.
    auto got = search_nodes((dir.path / "none.gstore").string(), SearchQuery{});
    CHECK(got.has_value() && got->empty());
}

// "yes", "no" or the error text, for one table column.
std::string verdict(const Result<bool>& matched) {
    // A refusal becomes the error text, which the cases compare with kPatternTooComplex.
    if (!matched) return matched.error().message();
    return *matched ? "yes" : "no";
}

TEST(patterns_past_the_backtracking_limits_are_decided_without_backtracking_or_refused) {
    const std::string many_a(10000, 'a');
    // This string has the same 10000-byte length as many_a but only 24 a's, one short of the 25
    // that (.*a){25} needs.
    const std::string few_a = std::string(5000, 'b') + std::string(24, 'a') + std::string(4976, 'b');
    const std::string too_complex(kPatternTooComplex);
    struct Case {
        const char* pattern;
        std::string subject;
        std::string verdict;
    };
    // ^(a|aa)+$ on 60 a's with a trailing _ must fail, though a backtracking matcher would first
    // try every split of the a's into ones and twos.
    const Case cases[] = {
        {"(.*a){25}", many_a, "yes"},
        {"(.*a){25}", few_a, "no"},
        {"^(a|aa)+$", std::string(60, 'a'), "yes"},
        {"^(a|aa)+$", std::string(60, 'a') + "_", "no"},
        // The automaton matcher runs lookarounds as nested runs of its own.
        {"(a|aa)+$|(?<=_)z", std::string(60, 'a') + "_z", "yes"},
        {"(a|aa)+$|(?<=_)z", std::string(60, 'a') + "_y", "no"},
        // Its atomic groups keep other matches than backtracking would (here it
        // would say yes), and its subroutine calls can miss some (here it would
        // say no): refused.
        {"(a|aa)+$|(?>ab|a)b", std::string(60, 'a') + "_ab", too_complex},
        {"(a|aa)+$|(?:ab|a)++b", std::string(60, 'a') + "_ab", too_complex},
        {"(a|aa)+$|(a|ab)(?2)c", std::string(60, 'a') + "_aabc", too_complex},
        // A back reference is beyond the automaton matcher: refused, not guessed.
        {"^(a|aa)+\\1$", std::string(60, 'a') + "_", too_complex},
        {"^(a|aa)+(?=(a+)\\2)_", std::string(60, 'a') + "_", too_complex},
        // Past the automaton matcher's own bounds: too many states, too long a name.
        {"(a+)+$", std::string(999, 'a') + "_", too_complex},
        {"(a|a)*b|x$", std::string(100000, 'a'), too_complex},
        // An honest pattern on the same long name is answered as before.
        {"a{3}$", std::string(100000, 'a'), "yes"},
        {"(a|b)c", std::string(100000, 'a'), "no"},
    };
    for (const Case& c : cases) {
        // Every pattern compiles, even those later refused: refusal comes from matching against a
        // subject, not from compiling.
        auto pattern = compile_name_pattern(c.pattern);
        CHECK(pattern.has_value());
        if (!pattern) continue;
        // The pattern is prefixed to both sides so that a failure names its case.
        CHECK_EQ(std::string(c.pattern) + " " + verdict(name_pattern_matches(*pattern, c.subject)),
                 std::string(c.pattern) + " " + c.verdict);
    }
}

TEST(a_pattern_refused_on_one_name_fails_the_search) {
    TempDir dir;
    CodeGraph g("p", 1);
    // The middle name has the same shape as the subject on which the back-reference case above is
    // refused.
    for (const std::string& name : {std::string("aa_ok"), std::string(60, 'a') + "_", std::string("zz")})
        g.add_node(NodeLabel::Function, name, "p::m.py::" + name, std::string("m.py"), 1, 1);
    const std::string db = (dir.path / "refused.gstore").string();
    {
        auto store = open_store(db);
        CHECK(store && store->write_graph(g));
    }
    SearchQuery query;
    query.name_pattern = "^(a|aa)+\\1$";
    // With the default limit the search tests every name, and it fails as a whole with the
    // refusal.
    auto got = search_nodes(db, query);
    CHECK(!got.has_value());
    if (!got) CHECK_EQ(got.error().message(), std::string(kPatternTooComplex));
    // Names the search never tests cannot fail it: the limit is reached first.
    query.limit = 1;
    // aa_ok comes first in key order because _ sorts before a, and it matches the first
    // alternative, so a limit of 1 is met before the 60-a name is tested.
    query.name_pattern = "^aa_ok$|^(a|aa)+\\1$";
    CHECK_EQ(names_of(search_nodes(db, query)), std::vector<std::string>{"aa_ok"});
}

CHECK_MAIN
