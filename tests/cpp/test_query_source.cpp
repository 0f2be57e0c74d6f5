// Line splitting, path safety and get_snippet against files on disk.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include "check.h"
#include "temp_dir.h"
#include "query/source.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// Builds lines line1 to lineN, each ending in LF, the last one too; the cases take substr(0, size
// - 1) of it because snippet content joins lines with LF and has no trailing one.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line" + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(split_lines_ends_lines_at_lf_and_crlf_only) {
    using V = std::vector<std::string_view>;
    // A final LF ends the last line without adding an empty one, and CRLF ends a line just as LF
    // does. A CR not followed by LF stays in the line's text, so a\r\r\nb gives a\r and b.
    const std::pair<std::string_view, V> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a\rb"}},
        {"a\r", {"a\r"}},
        {"a\r\r\nb", {"a\r", "b"}},
    };
    for (const auto& [text, lines] : cases)
        if (split_lines(text) != lines) check::fail(__FILE__, __LINE__, "split_lines of \"" + std::string(text) + "\"");
}

TEST(safe_relative_paths) {
    // Only a component that is exactly .. counts against a path, so a..b and ..a pass; src/..
    // fails even though it stays inside, and absolute paths fail too.
    const std::pair<std::string_view, bool> cases[] = {
        {"src/app.py", true}, {"app.py", true},        {"./a.py", true},     {"a..b/c..py", true},
        {"..a/b.py", true},   {"/etc/passwd", false},  {"../a.py", false},   {"src/../../a.py", false},
        {"src/..", false},    {"..", false},
    };
    for (const auto& [path, safe] : cases)
        if (is_safe_relative_path(path) != safe) check::fail(__FILE__, __LINE__, std::string(path));
}

TEST(snippets_add_context_and_clamp_to_the_file) {
    TempDir dir;
    const auto repo = dir.path / "repo";
    write_file(repo / "src/m.py", numbered_lines(20));
    // The CRLF line ends here must come back as LF in the snippet content; the file with no
    // extension gets an empty language.
    write_file(repo / "web/App.tsx", "export function App() {\r\n  return null;\r\n}\r\n");
    write_file(repo / "Makefile.d/noext", "one\ntwo\n");
    CodeGraph g("p", 1);
    auto add = [&](const char* name, std::string file, std::uint32_t start, std::uint32_t end) {
        g.add_node(NodeLabel::Function, name, std::string("p::") + name, std::move(file), start, end);
    };
    add("mid", "src/m.py", 10, 12);
    add("near_top", "src/m.py", 2, 4);
    add("near_end", "src/m.py", 16, 18);
    add("zero", "src/m.py", 0, 0);
    add("huge", "src/m.py", UINT32_MAX, UINT32_MAX);
    add("app", "web/App.tsx", 1, 3);
    add("noext", "Makefile.d/noext", 1, 1);
    const std::string db = (dir.path / "graph.gstore").string();
    {
        auto store = open_store(db);
        CHECK(store && store->write_graph(g));
    }

    struct Case {
        const char* qn;
        std::uint32_t context;
        std::uint32_t start, end;
        std::string content;
        const char* language;
    };
    const Case cases[] = {
        {"p::mid", 3, 7, 15, "line7\nline8\nline9\nline10\nline11\nline12\nline13\nline14\nline15", "py"},
        {"p::mid", 0, 10, 12, "line10\nline11\nline12", "py"},
        {"p::near_top", 3, 1, 7, "line1\nline2\nline3\nline4\nline5\nline6\nline7", "py"},
        {"p::near_end", 3, 13, 20, "line13\nline14\nline15\nline16\nline17\nline18\nline19\nline20", "py"},
        {"p::zero", 1, 1, 1, "line1", "py"},
        {"p::mid", UINT32_MAX, 1, 20, numbered_lines(20).substr(0, numbered_lines(20).size() - 1), "py"},
        {"p::huge", UINT32_MAX, 1, 20, numbered_lines(20).substr(0, numbered_lines(20).size() - 1), "py"},
        {"p::app", 0, 1, 3, "export function App() {\n  return null;\n}", "tsx"},
        {"p::noext", 0, 1, 1, "one", ""},
    };
    for (const Case& c : cases) {
        auto got = get_snippet(db, c.qn, repo.string(), c.context);
        const std::string what = std::string(c.qn) + " context " + std::to_string(c.context);
        // get_snippet returns a result that holds an optional: !got means an error, and !*got
        // means there is nothing to show.
        if (!got || !*got) {
            check::fail(__FILE__, __LINE__, what + ": no snippet");
            continue;
        }
        const Snippet& s = **got;
        if (s.line_start != c.start || s.line_end != c.end || s.content != c.content || s.language != c.language)
            check::fail(__FILE__, __LINE__,
                        what + ": got " + std::to_string(s.line_start) + ".." + std::to_string(s.line_end) + " [" +
                            s.language + "] " + s.content);
        CHECK_EQ(s.qualified_name, std::string(c.qn));
    }
    // file_path stays the stored relative path and is not joined with the repository root.
    auto app = get_snippet(db, "p::app", repo.string(), 3);
    CHECK(app && *app && (*app)->file_path == "web/App.tsx");
}

// A node without a file, a range past the file's 20 lines, or a path that leaves the repository
// gives a null snippet; a missing file or text that is not valid UTF-8 is an Io error instead.
TEST(snippets_with_nothing_to_show_are_null_and_read_failures_are_io_errors) {
    TempDir dir;
    const auto repo = dir.path / "repo";
    write_file(repo / "src/m.py", numbered_lines(20));
    write_file(repo / "bad.py", "caf\xe9\n");
    write_file(dir.path / "outside.py", numbered_lines(3));  // readable, but outside the repository
    CodeGraph g("p", 1);
    g.add_node(NodeLabel::Route, "GET /", "p::route::GET::/", std::nullopt, 0, 0);
    g.add_node(NodeLabel::Function, "shrunk", "p::shrunk", "src/m.py", 30, 32);
    g.add_node(NodeLabel::Function, "escape", "p::escape", "../outside.py", 1, 1);
    // An absolute path gives null even though the file exists and is readable.
    g.add_node(NodeLabel::Function, "absolute", "p::absolute", (dir.path / "outside.py").string(), 1, 1);
    g.add_node(NodeLabel::Function, "gone", "p::gone", "gone.py", 1, 1);
    g.add_node(NodeLabel::Function, "latin", "p::latin", "bad.py", 1, 1);
    const std::string db = (dir.path / "graph.gstore").string();
    {
        auto store = open_store(db);
        CHECK(store && store->write_graph(g));
    }
    for (const char* qn : {"p::not_stored", "p::route::GET::/", "p::shrunk", "p::escape", "p::absolute"}) {
        auto got = get_snippet(db, qn, repo.string(), 3);
        if (!got || *got) check::fail(__FILE__, __LINE__, std::string(qn) + " should give nothing");
    }
    for (const char* qn : {"p::gone", "p::latin"}) {
        auto got = get_snippet(db, qn, repo.string(), 3);
        if (got || got.error().kind != ErrorKind::Io) check::fail(__FILE__, __LINE__, std::string(qn) + " should fail");
    }
}

CHECK_MAIN
