// get_architecture over stored graphs: languages, packages, top files, summary.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "check.h"
#include "temp_dir.h"
#include "query/architecture.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

using Strings = std::vector<std::string>;

// Writes g to a new store file under dir and returns its path. A failed write is recorded by
// CHECK, but the path is still returned.
std::string write_db(const TempDir& dir, const char* name, const CodeGraph& g) {
    const std::string db = (dir.path / name).string();
    auto store = open_store(db);
    CHECK(store && store->write_graph(g));
    return db;
}

// The node name is the part after the last slash. For web/old/y.jsx it is y.jsx; for top.py, rfind
// gives npos, npos + 1 wraps to 0 and the whole path is kept.
void add_file(CodeGraph& g, const std::string& path) {
    g.add_node(NodeLabel::File, path.substr(path.rfind('/') + 1), "p::" + path + "::__file__", path, 0, 0);
}

}  // namespace

TEST(languages_packages_and_summary) {
    TempDir dir;
    CodeGraph g("p", 1);
    const auto project = g.add_node(NodeLabel::Project, "p", "p", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Folder, "src", "p::__folder__::src", std::nullopt, 0, 0);
    for (const char* path : {"src/util.py", "top.py", "web/App.tsx", "web/x.ts", "web/old/y.jsx", "web/z.mjs"})
        add_file(g, path);
    // Definition nodes contribute their paths as well, not only File nodes.
    const auto f = g.add_node(NodeLabel::Function, "run", "p::src/app/main.py::run", "src/app/main.py", 1, 2);
    g.add_edge(Edge{project, f, EdgeType::ContainsFile, std::nullopt, {}});
    g.add_edge(Edge{f, f, EdgeType::Calls, 0.5, {}});
    const std::string db = write_db(dir, "a.gstore", g);

    // The project name in the result echoes the name passed in, not the graph's own.
    auto got = get_architecture(db, "some other name");
    CHECK(got.has_value());
    if (!got) return;
    CHECK_EQ(got->project_name, std::string("some other name"));
    // .tsx and .ts give TypeScript and .py gives Python, while .jsx and .mjs add no language.
    CHECK(got->languages == (Strings{"Python", "TypeScript"}));
    // Packages are the directories of every stored path, so src/app comes only from the function's
    // path. Top files list only File nodes.
    CHECK(got->packages == (Strings{"src", "src/app", "web", "web/old"}));
    CHECK(got->top_files == (Strings{"src/util.py", "top.py", "web/App.tsx", "web/old/y.jsx", "web/x.ts", "web/z.mjs"}));
    CHECK(got->entry_points.empty());
    // The nine nodes are the project, the folder, six files and the function; the self-loop counts
    // as one of the two edges.
    CHECK_EQ(got->summary, std::string("9 nodes, 2 edges"));
}

TEST(top_files_are_the_first_20_in_byte_order) {
    TempDir dir;
    CodeGraph g("p", 1);
    // Inserts f34 down to f10, so store order, not insertion order, must decide the result.
    for (int i = 24; i >= 0; --i) add_file(g, "f" + std::to_string(10 + i) + ".js");
    add_file(g, "Z.js");
    add_file(g, "A.jsx");
    const std::string db = write_db(dir, "b.gstore", g);

    auto got = get_architecture(db, "p");
    CHECK(got.has_value());
    if (!got) return;
    Strings expected{"A.jsx", "Z.js"};
    // A.jsx and Z.js come first because upper-case letters sort before f in bytes; f10 to f27 then
    // fill the list to 20.
    for (int i = 10; expected.size() < 20; ++i) expected.push_back("f" + std::to_string(i) + ".js");
    CHECK(got->top_files == expected);
    CHECK(got->languages == (Strings{"JavaScript"}));
    CHECK(got->packages.empty());
}

TEST(jsx_and_mjs_only_and_empty_databases) {
    TempDir dir;
    CodeGraph g("p", 1);
    add_file(g, "a/b.jsx");
    add_file(g, "c.mjs");
    // A .jsx and a .mjs file give no language, but a/b.jsx still yields package a.
    auto got = get_architecture(write_db(dir, "c.gstore", g), "p");
    CHECK(got && got->languages.empty() && got->packages == Strings{"a"});

    // This file was never written, yet the call succeeds with an empty architecture.
    auto empty = get_architecture((dir.path / "empty.gstore").string(), "p");
    CHECK(empty && empty->languages.empty() && empty->packages.empty() && empty->top_files.empty());
    CHECK(empty && empty->summary == "0 nodes, 0 edges");
}

TEST(a_file_node_after_a_definition_of_its_file_still_counts) {
    TempDir dir;
    CodeGraph g("p", 1);
    // "Alpha" sorts before "__file__", so the definition is read first.
    g.add_node(NodeLabel::Function, "Alpha", "p::lib/q.py::Alpha", std::string("lib/q.py"), 1, 2);
    add_file(g, "lib/q.py");
    auto got = get_architecture(write_db(dir, "d.gstore", g), "p");
    CHECK(got && got->top_files == Strings{"lib/q.py"} && got->packages == Strings{"lib"});
    CHECK(got && got->languages == Strings{"Python"} && got->summary == "2 nodes, 0 edges");
}

TEST(damaged_records_fail_with_the_decode_message) {
    TempDir dir;
    CodeGraph g("p", 1);
    const auto project = g.add_node(NodeLabel::Project, "p", "p", std::nullopt, 0, 0);
    add_file(g, "a.py");
    g.add_edge(Edge{project, 2, EdgeType::ContainsFile, std::nullopt, {}});
    const std::string db = write_db(dir, "e.gstore", g);
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Cuts every stored edge value to its first 20 bytes, so decoding an edge runs out of input.
    CHECK_EQ(sqlite3_exec(raw, "UPDATE edges SET value = substr(value, 1, 20)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto got = get_architecture(db, "p");
    CHECK(!got && got.error().message() == "Store error: io error: unexpected end of file");
}

CHECK_MAIN
