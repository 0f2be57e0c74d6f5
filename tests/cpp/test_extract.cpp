// Extraction of definitions, calls, imports and route candidates from source text, by language.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "check.h"
#include "extract/extract.h"
#include "extract/grammar_tables.h"
#include "extract/syntax_tree.h"

using namespace mivora;

namespace {

// Project name passed to every extraction; each expected qualified name starts with it, as in
// "shop::app/service.py::UserService".
constexpr std::string_view PROJECT = "shop";

// Any label other than the five listed prints as "Other", so a definition with an unexpected label
// still shows up in a compared string.
std::string label_text(NodeLabel label) {
    switch (label) {
        case NodeLabel::Function: return "Function";
        case NodeLabel::Method: return "Method";
        case NodeLabel::Class: return "Class";
        case NodeLabel::Interface: return "Interface";
        case NodeLabel::Enum: return "Enum";
        default: return "Other";
    }
}

// Each item gets its own trailing newline, so an empty list yields "" and expected strings always
// end in "\n".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += item + "\n";
    return out;
}

// "Label qualified_name start-end", one line per definition.
std::string definitions(const FileExtraction& result) {
    std::vector<std::string> lines;
    for (const Definition& d : result.definitions) {
        lines.push_back(label_text(d.label) + " " + d.qualified_name + " " + std::to_string(d.line_start) + "-" +
                        std::to_string(d.line_end));
    }
    return join(lines);
}

// "callee <- caller", one line per call site; "-" for no caller.
std::string calls(const FileExtraction& result) {
    std::vector<std::string> lines;
    // A call made outside any definition has no caller and prints as "-".
    for (const CallSite& c : result.calls) lines.push_back(c.callee + " <- " + c.caller.value_or("-"));
    return join(lines);
}

// "module: name, name", one line per from-import.
std::string imports(const FileExtraction& result) {
    std::vector<std::string> lines;
    for (const ImportRecord& r : result.imports) {
        std::string line = r.module + ":";
        // Each name is bracketed so an alias such as "d as e" stays readable, and a record with no
        // names prints as just "module:".
        for (const auto& name : r.names) line += " [" + name + "]";
        lines.push_back(line);
    }
    return join(lines);
}

// Defaults to Python and the path app/service.py, which is why most Python expectations read
// "shop::app/service.py::...".
FileExtraction extract(std::string_view source, Language language = Language::Python,
                       std::string_view rel_path = "app/service.py") {
    auto result = extract_source(source, language, rel_path, PROJECT);
    // On failure the error is printed and an empty FileExtraction is returned, so the test goes on
    // and its comparisons fail visibly instead of dereferencing an empty result.
    CHECK(result.has_value());
    if (!result) {
        std::fprintf(stderr, "  error: %s\n", result.error().message().c_str());
        return {};
    }
    return std::move(*result);
}

// Runs fn on a thread whose stack is far smaller than any recursion over a
// deep tree would need.
void on_small_stack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A 256 KiB stack makes recursion proportional to nesting depth overflow and crash the test
    // instead of passing unnoticed.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // pthread_create takes a non-const void*, hence the const_cast; fn stays alive because the
    // thread is joined before this function returns.
    const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    CHECK_EQ(rc, 0);
    // Join only when the thread was created, since joining an uncreated handle is undefined.
    if (rc == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(piece);
    return out;
}

class TempFile {
public:
    explicit TempFile(std::string_view content) {
        // mkstemp rewrites the XXXXXX suffix in place, so the pattern must be a writable array,
        // not a literal pointer.
        char pattern[] = "/tmp/mivora_extract_XXXXXX";
        const int fd = mkstemp(pattern);
        path_ = pattern;
        if (fd >= 0) {
            CHECK_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    // The file is removed when the object goes out of scope, including when a check inside the
    // test fails.
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(python_definitions_have_labels_qualified_names_and_lines) {
    const auto result = extract(
        "class UserService:\n"
        "    def save(self, u):\n"
        "        def validate():\n"
        "            pass\n"
        "        self.repo.save(u)\n"
        "\n"
        "async def main():\n"
        "    class Local:\n"
        "        pass\n");
    CHECK_EQ(definitions(result),
             "Class shop::app/service.py::UserService 1-5\n"
             "Method shop::app/service.py::UserService.save 2-5\n"
             "Function shop::app/service.py::UserService.save.validate 3-4\n"
             "Function shop::app/service.py::main 7-9\n"
             "Class shop::app/service.py::main.Local 8-9\n");
    CHECK_EQ(result.definitions[1].name, "save");
    CHECK_EQ(calls(result), "save <- shop::app/service.py::UserService.save\n");
}

TEST(callers_are_the_innermost_enclosing_definition) {
    const auto result = extract(
        "setup()\n"
        "class Config(make_base()):\n"
        "    registry = load()\n"
        "    def get(self, key=default_key()):\n"
        "        return lookup(key)\n"
        "handler = lambda: fire()\n"
        "def outer():\n"
        "    cb = lambda: inner_call()\n");
    // Calls in a class's bases or body belong to the class, and a default argument belongs to its
    // function. Lambdas are not definitions, so fire() at module level has no caller, while
    // inner_call() inside outer's lambda goes to outer.
    CHECK_EQ(calls(result),
             "setup <- -\n"
             "make_base <- shop::app/service.py::Config\n"
             "load <- shop::app/service.py::Config\n"
             "default_key <- shop::app/service.py::Config.get\n"
             "lookup <- shop::app/service.py::Config.get\n"
             "fire <- -\n"
             "inner_call <- shop::app/service.py::outer\n");
}

TEST(callee_is_the_text_after_the_last_dot) {
    struct Case {
        std::string_view source;
        std::string_view expected;
    };
    // The callee is everything after the last dot of the call's function text, even inside a
    // string, as the getattr case shows. An outer call is listed before the calls nested inside
    // it: c before b, f before g.
    const Case cases[] = {
        {"print(x)\n", "print <- -\n"},
        {"self.repo.save(u)\n", "save <- -\n"},
        {"a.b().c()\n", "c <- -\nb <- -\n"},
        {"f(g(x))\n", "f <- -\ng <- -\n"},
        {"getattr(o, 'a.b')()\n", "b') <- -\ngetattr <- -\n"},
        {"items[0].pop()\n", "pop <- -\n"},
    };
    // Each source is extracted on its own, so every case starts with no caller and no shared
    // state.
    for (const Case& c : cases) CHECK_EQ(calls(extract(c.source)), std::string(c.expected));
}

TEST(from_imports_record_module_and_names) {
    const auto result = extract(
        "import os, sys\n"
        "from a.b import c, d as e\n"
        "from . import views\n"
        "from x import *\n"
        "from utils import utils\n"
        "from ..pkg import (one, two)\n"
        "def f():\n"
        "    from inner import thing\n");
    // Plain "import os, sys" produces no record. The star import and "from utils import utils" are
    // recorded with no names. Relative dots are kept in the module, aliases keep their "as" text,
    // and an import inside a function body still counts.
    CHECK_EQ(imports(result),
             "a.b: [c] [d as e]\n"
             ".: [views]\n"
             "x:\n"
             "utils:\n"
             "..pkg: [one] [two]\n"
             "inner: [thing]\n");
}

TEST(decorator_calls_are_not_call_sites) {
    const auto result = extract(
        "@app.get('/users')\n"
        "@cache(key=compute())\n"
        "def list_users():\n"
        "    return query()\n"
        "@app.get('/points')\n"
        "@dataclass(frozen=make())\n"
        "class Point:\n"
        "    x: int\n"
        "def later():\n"
        "    pass\n");
    // A decorated definition's range starts at its def or class line, not at its first decorator:
    // list_users is 3-4, not 1-4.
    CHECK_EQ(definitions(result),
             "Function shop::app/service.py::list_users 3-4\n"
             "Class shop::app/service.py::Point 7-8\n"
             "Function shop::app/service.py::later 9-10\n");
    // compute() and make() are passed over along with the decorators that hold them, and query()
    // is the only call.
    CHECK_EQ(calls(result), "query <- shop::app/service.py::list_users\n");
    // The class drops its decorators, so later() claims no route from them.
    for (const RouteCandidate& route : result.route_candidates) CHECK(route.handler.find("later") == std::string::npos);
}

TEST(getter_and_setter_share_a_qualified_name) {
    const auto result = extract(
        "class P:\n"
        "    @property\n"
        "    def x(self):\n"
        "        return 1\n"
        "    @x.setter\n"
        "    def x(self, v):\n"
        "        pass\n");
    // The getter and setter get separate entries with the same qualified name; neither @property
    // nor @x.setter counts as a call.
    CHECK_EQ(definitions(result),
             "Class shop::app/service.py::P 1-7\n"
             "Method shop::app/service.py::P.x 3-4\n"
             "Method shop::app/service.py::P.x 6-7\n");
    CHECK(result.calls.empty());
}

TEST(method_label_compares_names_with_earlier_class_like_definitions) {
    // inner sits directly in a function named A, and a class A came earlier.
    const auto earlier = extract(
        "class A:\n"
        "    pass\n"
        "def A():\n"
        "    def inner():\n"
        "        pass\n");
    // inner sits directly in function A, and class A came earlier in the file, so inner is labeled
    // Method rather than Function.
    CHECK_EQ(earlier.definitions.back().qualified_name, "shop::app/service.py::A.inner");
    CHECK(earlier.definitions.back().label == NodeLabel::Method);

    // A same-named function before the class is passed over; a class defined
    // only later does not count.
    const auto later = extract(
        "def B():\n"
        "    def inner():\n"
        "        pass\n"
        "class B:\n"
        "    def m(self):\n"
        "        pass\n");
    // B.inner stays a Function because the only class B appears after it, while B.m is a Method
    // because it sits in class B itself.
    CHECK_EQ(definitions(later),
             "Function shop::app/service.py::B 1-3\n"
             "Function shop::app/service.py::B.inner 2-3\n"
             "Class shop::app/service.py::B 4-6\n"
             "Method shop::app/service.py::B.m 5-6\n");
}

TEST(empty_and_broken_files_do_not_fail) {
    // An empty source still succeeds, and every list comes back empty.
    const auto empty = extract("");
    CHECK(empty.definitions.empty());
    CHECK(empty.calls.empty());
    CHECK(empty.imports.empty());
    CHECK(empty.route_candidates.empty());

    const auto broken = extract(
        "def ok():\n"
        "    run()\n"
        "class (:\n"
        "  ]]] = \n"
        "done()\n");
    // Syntax errors later in the file do not discard what was found before them: ok and its run()
    // call survive.
    CHECK(!broken.definitions.empty());
    CHECK_EQ(broken.definitions.front().qualified_name, "shop::app/service.py::ok");
    CHECK(!broken.calls.empty());
    CHECK_EQ(broken.calls.front().callee, "run");
}

TEST(invalid_utf8_is_an_io_error) {
    // A lone 0xff byte is not valid UTF-8, so extraction fails before any parsing, with the exact
    // message checked below.
    const auto from_text = extract_source("x = '\xff'\n", Language::Python, "a.py", PROJECT);
    CHECK(!from_text.has_value());
    if (!from_text) CHECK_EQ(from_text.error().message(), "IO error: stream did not contain valid UTF-8");

    // 0xc3 starts a two-byte sequence, but 0x28 is not a continuation byte, so the file's content
    // is rejected the same way as text.
    TempFile file("def f():\n    return '\xc3\x28'\n");
    const auto from_file = extract_file(file.path(), Language::Python, "a.py", PROJECT);
    CHECK(!from_file.has_value());
    if (!from_file) {
        // The error kind is Io and the payload is the bare text; message() adds the "IO error: "
        // prefix seen above.
        CHECK(from_file.error().kind == ErrorKind::Io);
        CHECK_EQ(from_file.error().payload, "stream did not contain valid UTF-8");
    }
}

TEST(files_are_read_through_fs_path) {
    TempFile file("def handler():\n    pass\n");
    // The text paths need not name the file; fs_path does.
    const auto result = extract_file(file.path(), Language::Python, "\xef\xbf\xbd.py", PROJECT);
    CHECK(result.has_value());
    if (result) CHECK_EQ(definitions(*result), "Function shop::\xef\xbf\xbd.py::handler 1-2\n");

    const auto failed = extract_file(file.path() + ".missing", Language::Python, "a.py", PROJECT);
    CHECK(!failed.has_value());
    // A missing file is also an Io error, and its message carries the OS error text and number.
    if (!failed) CHECK_EQ(failed.error().message(), "IO error: No such file or directory (os error 2)");
}

TEST(deeply_nested_files_do_not_exhaust_the_stack) {
    constexpr std::size_t depth = 100000;
    // Depth 100000 is deep enough that any per-level recursion would overflow the 256 KiB stack
    // used below.
    const std::string parens = "x = " + repeat("(", depth) + "1" + repeat(")", depth) + "\n";
    const std::string lists = "y = " + repeat("[", depth) + repeat("]", depth) + "\n";
    const std::string nested_calls = repeat("f(", depth) + repeat(")", depth) + "\n";
    on_small_stack([&] {
        for (const std::string* source : {&parens, &lists}) {
            auto result = extract_source(*source, Language::Python, "deep.py", PROJECT);
            CHECK(result.has_value());
            // Nested parentheses and lists contain no calls, so walking them must yield nothing
            // while still finishing.
            if (result) CHECK(result->calls.empty());
        }
        auto result = extract_source(nested_calls, Language::Python, "deep.py", PROJECT);
        CHECK(result.has_value());
        // Each of the 100000 nested f( opens one call, so exactly depth call sites are expected.
        if (result) CHECK_EQ(result->calls.size(), depth);
    });
}

TEST(deeply_nested_definitions_keep_their_scope) {
    constexpr std::size_t depth = 2000;
    // Depth 2000 nests "function a(){" with call() innermost, then after() at top level once all
    // braces close.
    const std::string source = repeat("function a(){", depth) + "call();" + repeat("}", depth) + "\nafter();\n";
    on_small_stack([&] {
        auto result = extract_source(source, Language::JavaScript, "deep.js", PROJECT);
        CHECK(result.has_value());
        if (!result) return;
        CHECK_EQ(result->definitions.size(), depth);
        // The innermost qualified name is "a" followed by 1999 copies of ".a", one per enclosing
        // function.
        std::string innermost = "shop::deep.js::a" + repeat(".a", depth - 1);
        CHECK(result->definitions.back().qualified_name == innermost);
        CHECK_EQ(result->calls.size(), std::size_t{2});
        if (result->calls.size() == 2) {
            // call() must go to the innermost function, and after() must have no caller, which
            // shows the scope is fully unwound after depth 2000.
            CHECK(result->calls[0].caller == std::optional<std::string>(innermost));
            CHECK(!result->calls[1].caller.has_value());
        }
    });
}

TEST(javascript_classes_functions_and_calls) {
    const auto result = extract(
        "class Cart {\n"
        "  add(item) { this.items.push(item); }\n"
        "  get total() { return 1; }\n"
        "  set total(v) {}\n"
        "  handle = () => { notify(); };\n"
        "}\n"
        "const App = () => { render(); };\n"
        "const g = function h() {};\n"
        "function* gen() { yield next(); }\n"
        "const api = { list() { fetchAll(); } };\n"
        "function main() { new Foo(); super_(); styled.div`x`; }\n",
        Language::JavaScript, "web/app.js");
    // Arrow functions bound to const and class-field arrows are not definitions; a named function
    // expression is recorded under its own name h, not g. An object-literal method is a Function
    // named without its object, and getter and setter share Cart.total.
    CHECK_EQ(definitions(result),
             "Class shop::web/app.js::Cart 1-6\n"
             "Method shop::web/app.js::Cart.add 2-2\n"
             "Method shop::web/app.js::Cart.total 3-3\n"
             "Method shop::web/app.js::Cart.total 4-4\n"
             "Function shop::web/app.js::h 8-8\n"
             "Function shop::web/app.js::gen 9-9\n"
             "Function shop::web/app.js::list 10-10\n"
             "Function shop::web/app.js::main 11-11\n");
    // notify() goes to Cart because the field arrow is not a definition. new Foo() is not a call
    // site, while the tagged template styled.div`x` counts as a call to div.
    CHECK_EQ(calls(result),
             "push <- shop::web/app.js::Cart.add\n"
             "notify <- shop::web/app.js::Cart\n"
             "render <- -\n"
             "next <- shop::web/app.js::gen\n"
             "fetchAll <- shop::web/app.js::list\n"
             "super_ <- shop::web/app.js::main\n"
             "div <- shop::web/app.js::main\n");
    CHECK(result.imports.empty());
}

TEST(javascript_decorators_are_walked_inside_their_method) {
    const auto result = extract(
        "class C {\n"
        "  @app.get('/x')\n"
        "  m() {}\n"
        "}\n",
        Language::JavaScript, "c.js");
    // In JavaScript the method's range starts at its decorator's line (2-3), so the decorator's
    // call is walked as part of m.
    CHECK_EQ(definitions(result), "Class shop::c.js::C 1-4\nMethod shop::c.js::C.m 2-3\n");
    CHECK_EQ(calls(result), "get <- shop::c.js::C.m\n");
}

TEST(typescript_declarations) {
    const auto result = extract(
        "interface Repo { find(id: string): void; }\n"
        "enum Color { Red }\n"
        "type Id = string;\n"
        "abstract class Base { abstract run(): void; }\n"
        "namespace Util { export function pad() { trim(); } }\n"
        "function f(a: string): void;\n"
        "function f(a: any) {}\n",
        Language::TypeScript, "src/util.ts");
    // A type alias and a namespace are both labeled Class, and a function inside a namespace is a
    // Method. The overload signature and the implementation are separate Function entries for f,
    // and the interface's find and the abstract run produce no definitions.
    CHECK_EQ(definitions(result),
             "Interface shop::src/util.ts::Repo 1-1\n"
             "Enum shop::src/util.ts::Color 2-2\n"
             "Class shop::src/util.ts::Id 3-3\n"
             "Class shop::src/util.ts::Base 4-4\n"
             "Class shop::src/util.ts::Util 5-5\n"
             "Method shop::src/util.ts::Util.pad 5-5\n"
             "Function shop::src/util.ts::f 6-6\n"
             "Function shop::src/util.ts::f 7-7\n");
    CHECK_EQ(calls(result), "trim <- shop::src/util.ts::Util.pad\n");
}

TEST(typescript_decorators_are_not_walked) {
    const auto result = extract(
        "@Controller('users')\n"
        "export class UsersController {\n"
        "  @Get(':id')\n"
        "  findOne(@Param('id') id: string) { return this.service.find(id); }\n"
        "}\n",
        Language::TypeScript, "users.controller.ts");
    CHECK_EQ(definitions(result),
             "Class shop::users.controller.ts::UsersController 2-5\n"
             "Method shop::users.controller.ts::UsersController.findOne 4-4\n");
    // Calls inside TypeScript decorators, including the parameter decorator @Param, are not call
    // sites; only the body's find remains.
    CHECK_EQ(calls(result), "find <- shop::users.controller.ts::UsersController.findOne\n");
}

TEST(tsx_uses_the_typescript_grammar) {
    const auto result = extract(
        "function App() {\n"
        "  const data = load();\n"
        "  return <div className=\"x\">{data}</div>;\n"
        "}\n"
        "start();\n",
        Language::Tsx, "ui/App.tsx");
    // The JSX return parses without losing App or its calls; only the presence of these two call
    // sites is checked, not the full list.
    CHECK(!result.definitions.empty());
    if (!result.definitions.empty()) CHECK_EQ(result.definitions.front().qualified_name, "shop::ui/App.tsx::App");
    const std::string sites = calls(result);
    CHECK(sites.find("load <- shop::ui/App.tsx::App\n") != std::string::npos);
    CHECK(sites.find("start <- -\n") != std::string::npos);
}

TEST(kind_tables_agree_with_kind_names) {
    struct Sample {
        Language language;
        std::string_view source;
    };
    // Each sample is written to contain nodes of the kinds every table covers, and the TypeScript
    // sample ends in a stray "(" so error nodes are visited too.
    const Sample samples[] = {
        {Language::Python, "@d\nclass A(B):\n  def f(self, x=g()):\n    from m import (a, b as c)\n    return [h(i) for i in x]\n"},
        {Language::JavaScript, "class A { @d m() { f(); } }\nconst g = function h() { new X(); }; label: for (;;) {}\n"},
        {Language::TypeScript, "@D() export class A { @G() m(@P() p: T): void {} }\ninterface I {}\nenum E {}\ntype T = A;\nnamespace N {}\nabstract class B {}\n("},
    };
    for (const Sample& sample : samples) {
        const LanguageSpec& kinds = language_spec(sample.language);
        const GrammarTables& tables = grammar_tables(sample.language);
        ParserHandle parser(ts_parser_new());
        ts_parser_set_language(parser.get(), kinds.grammar);
        TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, sample.source.data(),
                                               static_cast<std::uint32_t>(sample.source.size())));
        TreeCursor cursor(ts_tree_root_node(tree.get()));
        int checked = 0;
        for (;;) {
            const TSNode node = cursor.node();
            const std::string_view kind = ts_node_type(node);
            const auto in = [&](std::span<const std::string_view> list) {
                return std::find(list.begin(), list.end(), kind) != list.end();
            };
            // The flag table is indexed by grammar symbol, and each bit must agree with the
            // matching kind list in the language spec, for every node in the tree.
            const std::uint16_t flags = tables.flags(ts_node_symbol(node));
            CHECK_EQ(bool(flags & KIND_FUNCTION), in(kinds.function_kinds));
            CHECK_EQ(bool(flags & KIND_CLASS), in(kinds.class_kinds));
            CHECK_EQ(bool(flags & KIND_CALL), in(kinds.call_kinds));
            CHECK_EQ(bool(flags & KIND_IMPORT_FROM), in(kinds.import_from_kinds));
            CHECK_EQ(bool(flags & KIND_DECORATOR), in(kinds.decorator_kinds));
            // KIND_DECORATOR_NODE must match both the literal kind "decorator" and the
            // decorator_child_kinds list, so that list holds only that kind.
            CHECK_EQ(bool(flags & KIND_DECORATOR_NODE), kind == "decorator");
            CHECK_EQ(bool(flags & KIND_DECORATOR_NODE), in(kinds.decorator_child_kinds));
            CHECK_EQ(bool(flags & KIND_ENUM), in(kinds.enum_kinds));
            CHECK_EQ(bool(flags & KIND_INTERFACE), in(kinds.interface_kinds));
            CHECK_EQ(bool(flags & KIND_IMPORTED_NAME), in(kinds.imported_name_kinds));
            ++checked;
            // Pre-order walk: descend first; otherwise move to the next sibling, climbing parents
            // until one exists. Failing to climb above the root ends the walk.
            if (ts_tree_cursor_goto_first_child(cursor.get())) continue;
            bool done = false;
            while (!ts_tree_cursor_goto_next_sibling(cursor.get())) {
                if (!ts_tree_cursor_goto_parent(cursor.get())) {
                    done = true;
                    break;
                }
            }
            if (done) break;
        }
        // Requiring more than 20 visited nodes guards against a parse or walk that stops early and
        // checks almost nothing.
        CHECK(checked > 20);
    }
}

CHECK_MAIN
