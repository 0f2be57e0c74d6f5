// The graph the indexing run builds from walked files and extraction results:
// ids, folders, containment, route properties and call edges.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "pipeline/build_graph.h"
#include "pipeline/index_pipeline.h"
#include "core/parallel_watched.h"

using namespace mivora;

namespace {

// Builds a walked file under /repo; an extension with no known language falls back to Python, and
// the absolute path fills both the first and last fields.
WalkedFile walked(std::string rel_path) {
    const Language language = language_for_path(rel_path).value_or(Language::Python);
    return WalkedFile{"/repo/" + rel_path, rel_path, language, "/repo/" + rel_path};
}

// Keeps the given order, which the expected node ids below depend on.
std::vector<WalkedFile> walked_all(const std::vector<std::string>& rel_paths) {
    std::vector<WalkedFile> files;
    for (const auto& rel : rel_paths) files.push_back(walked(rel));
    return files;
}

// The node fields the tests compare; the defaulted equality lets whole vectors of them be compared
// at once.
struct NodeFacts {
    std::uint64_t id;
    NodeLabel label;
    std::string name;
    std::string qualified_name;
    std::optional<std::string> file_path;
    bool operator==(const NodeFacts&) const = default;
};

// A missing file path prints as a dash.
std::ostream& operator<<(std::ostream& os, const NodeFacts& n) {
    return os << n.id << " " << label_name(n.label) << " " << n.name << " " << n.qualified_name << " "
              << n.file_path.value_or("-");
}

// Nodes in graph.nodes() order, which the expected lists follow by id.
std::vector<NodeFacts> node_facts(const CodeGraph& graph) {
    std::vector<NodeFacts> out;
    for (const Node& n : graph.nodes()) out.push_back({n.id, n.label, n.name, n.qualified_name, n.file_path});
    return out;
}

// "source>target TYPE confidence"
std::vector<std::string> edge_facts(const CodeGraph& graph) {
    std::vector<std::string> out;
    for (const Edge& e : graph.edges()) {
        std::string text = std::to_string(e.source_id) + ">" + std::to_string(e.target_id) + " " +
                           std::string(edge_type_stored_name(e.edge_type));
        // std::to_string gives six decimals, so 0.9 becomes 0.900000 and the first four characters
        // keep 0.90; edges without a confidence, such as containment edges, get no number.
        if (e.confidence) text += " " + std::to_string(*e.confidence).substr(0, 4);
        out.push_back(text);
    }
    return out;
}

template <class T>
std::ostream& operator<<(std::ostream& os, const std::vector<T>& items) {
    // Each item goes on its own indented line.
    for (const auto& item : items) os << "\n    " << item;
    return os;
}

Definition def(std::string name, std::string qualified, NodeLabel label = NodeLabel::Function,
               std::uint32_t line = 1) {
    return Definition{std::move(name), std::move(qualified), line, line + 1, label};
}

}  // namespace

TEST(project_name_is_the_last_normal_component) {
    // Trailing slashes and . components are dropped and the last normal name kept; when what
    // remains last is not a normal name, as for ., ./., /, .. and a/b/.., the input comes back
    // unchanged, and an invalid byte such as 0xff becomes U+FFFD (EF BF BD).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ana/shop", "shop"},
        {"/home/ana/shop/", "shop"},
        {"shop/", "shop"},
        {"shop//", "shop"},
        {"shop/.", "shop"},
        {"./shop", "shop"},
        {"a/./b/", "b"},
        {".", "."},
        {"./.", "./."},
        {"/", "/"},
        {"..", ".."},
        {"../..", "../.."},
        {"a/b/..", "a/b/.."},
        {"", ""},
        {"/x/sh\xffop", "sh\xef\xbf\xbdop"},
    };
    for (const auto& [path, project] : cases) CHECK_EQ(project_name_for_path(path), project);
}

TEST(database_file_lies_directly_in_the_cache_dir) {
    // Every / in the project name becomes _ and .gstore is appended, so the name never adds a
    // directory: ../.. gives .._.. and then .._...gstore.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shop", "/tmp/mivora/shop.gstore"},
        {".", "/tmp/mivora/..gstore"},
        {"../..", "/tmp/mivora/.._...gstore"},
        {"/", "/tmp/mivora/_.gstore"},
        {"a/b/..", "/tmp/mivora/a_b_...gstore"},
    };
    for (const auto& [project, db] : cases) CHECK_EQ(database_path_for_project(project), db);
}

TEST(folders_are_created_before_their_parents_and_once_each) {
    struct Case {
        std::vector<std::string> files;
        std::vector<NodeFacts> nodes;
        std::vector<std::string> edges;
    };
    // Each file is numbered before its new folders, which follow deepest first; in the third case
    // a/y.py finds folder a already at id 4, so a gets no second node and y.py takes id 5.
    // Containment edges run from the project down to the file.
    const std::vector<Case> cases = {
        {{"main.py"},
         {{1, NodeLabel::Project, "p", "p", std::nullopt},
          {2, NodeLabel::File, "main.py", "p::main.py::__file__", "main.py"}},
         {"1>2 CONTAINS_FILE"}},
        {{"src/app/main.py"},
         {{1, NodeLabel::Project, "p", "p", std::nullopt},
          {2, NodeLabel::File, "main.py", "p::src/app/main.py::__file__", "src/app/main.py"},
          {3, NodeLabel::Folder, "app", "p::__folder__::src/app", std::nullopt},
          {4, NodeLabel::Folder, "src", "p::__folder__::src", std::nullopt}},
         {"1>4 CONTAINS_FOLDER", "4>3 CONTAINS_FOLDER", "3>2 CONTAINS_FILE"}},
        {{"a/b/x.py", "a/y.py"},
         {{1, NodeLabel::Project, "p", "p", std::nullopt},
          {2, NodeLabel::File, "x.py", "p::a/b/x.py::__file__", "a/b/x.py"},
          {3, NodeLabel::Folder, "b", "p::__folder__::a/b", std::nullopt},
          {4, NodeLabel::Folder, "a", "p::__folder__::a", std::nullopt},
          {5, NodeLabel::File, "y.py", "p::a/y.py::__file__", "a/y.py"}},
         {"1>4 CONTAINS_FOLDER", "4>3 CONTAINS_FOLDER", "3>2 CONTAINS_FILE", "4>5 CONTAINS_FILE"}},
    };
    for (const Case& c : cases) {
        // A fresh graph per case, so ids restart at 1 with the Project node.
        CodeGraph graph("p", 1);
        add_project_files_and_folders(graph, walked_all(c.files));
        CHECK_EQ(node_facts(graph), c.nodes);
        CHECK_EQ(edge_facts(graph), c.edges);
    }
}

TEST(definitions_follow_the_files_and_merge_by_qualified_name) {
    const auto files = walked_all({"a.py", "b.py"});
    std::vector<FileExtraction> extractions(2);
    // C.prop appears twice with one qualified name, so it becomes a single node, id 5; definitions
    // are numbered after all file nodes and are contained directly by their file, the method
    // included.
    extractions[0].definitions = {def("C", "p::a.py::C", NodeLabel::Class, 1),
                                  def("prop", "p::a.py::C.prop", NodeLabel::Method, 2),
                                  def("prop", "p::a.py::C.prop", NodeLabel::Method, 5)};
    extractions[1].definitions = {def("f", "p::b.py::f")};
    CodeGraph graph("p", 1);
    SymbolRegistry registry;
    add_project_files_and_folders(graph, files);
    add_definitions(graph, registry, files, extractions);

    const std::vector<NodeFacts> expected = {
        {1, NodeLabel::Project, "p", "p", std::nullopt},
        {2, NodeLabel::File, "a.py", "p::a.py::__file__", "a.py"},
        {3, NodeLabel::File, "b.py", "p::b.py::__file__", "b.py"},
        {4, NodeLabel::Class, "C", "p::a.py::C", "a.py"},
        {5, NodeLabel::Method, "prop", "p::a.py::C.prop", "a.py"},
        {6, NodeLabel::Function, "f", "p::b.py::f", "b.py"},
    };
    CHECK_EQ(node_facts(graph), expected);
    CHECK_EQ(edge_facts(graph), (std::vector<std::string>{"1>2 CONTAINS_FILE", "1>3 CONTAINS_FILE",
                                                         "2>4 CONTAINS_FILE", "2>5 CONTAINS_FILE",
                                                         "3>6 CONTAINS_FILE"}));
    // The later of two same-named definitions describes the node.
    CHECK_EQ(graph.node_by_qualified_name("p::a.py::C.prop")->line_start, 5u);
    // Both registrations are kept, so neither is a unique name.
    CHECK_EQ(registry.candidates("prop", LanguageFamily::Python)->size(), std::size_t{2});
}

// route_path takes the last candidate's path, while methods accumulate comma-separated; a method
// already present as text, like GE inside GET, is not added again, and an empty method leaves the
// list as it was.
TEST(route_candidates_set_path_and_merge_methods) {
    struct Case {
        const char* what;
        std::vector<RouteCandidate> routes;
        std::string qualified;  // node to inspect
        std::optional<std::string> path, method;
    };
    const std::string h = "p::a.py::handler";
    const std::vector<Case> cases = {
        {"last path, methods without repeats", {{"GET", "/a", h, ""}, {"POST", "/b", h, ""}, {"GET", "/c", h, ""}},
         h, "/c", "GET,POST"},
        {"empty method keeps the old one", {{"GET", "/a", h, ""}, {"", "/b", h, ""}}, h, "/b", "GET"},
        {"method contained as text is not repeated", {{"GET", "/a", h, ""}, {"GE", "/b", h, ""}}, h, "/b", "GET"},
        {"first method empty, next one taken", {{"", "/a", h, ""}, {"PUT", "/b", h, ""}}, h, "/b", "PUT"},
        {"handler_ref finds the first function or method of that name",
         {{"GET", "/r", "", "handler"}}, h, "/r", "GET"},
        {"handler_ref skips classes", {{"GET", "/r", "", "Thing"}}, "p::b.py::Thing", std::nullopt, std::nullopt},
        {"handler_ref finds a method", {{"GET", "/m", "", "run"}}, "p::b.py::Thing.run", "/m", "GET"},
        {"unknown handler is skipped", {{"GET", "/x", "p::nowhere.py::f", ""}}, h, std::nullopt, std::nullopt},
        {"both texts empty is skipped", {{"GET", "/x", "", ""}}, h, std::nullopt, std::nullopt},
    };
    // Each case builds a fresh graph, so no route property carries over from the case before.
    for (const Case& c : cases) {
        const auto files = walked_all({"a.py", "b.py"});
        std::vector<FileExtraction> extractions(2);
        // handler exists in both files; a handler_ref of handler lands on the a.py one, which
        // comes first.
        extractions[0].definitions = {def("handler", h)};
        // b.py holds a class Thing, its method Thing.run and its own handler; a handler_ref of
        // Thing sets nothing, since classes are passed over.
        extractions[1].definitions = {def("Thing", "p::b.py::Thing", NodeLabel::Class),
                                      def("run", "p::b.py::Thing.run", NodeLabel::Method),
                                      def("handler", "p::b.py::handler")};
        // Candidates of the second file come after those of the first.
        extractions[1].route_candidates = c.routes;
        CodeGraph graph("p", 1);
        SymbolRegistry registry;
        add_project_files_and_folders(graph, files);
        add_definitions(graph, registry, files, extractions);
        apply_route_candidates(graph, files, extractions);
        // Every inspected name is defined above, so node is not null here.
        const Node* node = graph.node_by_qualified_name(c.qualified);
        const std::string* path = node->properties.find("route_path");
        const std::string* method = node->properties.find("route_method");
        // An absent property reads as nullopt, matching the cases that expect no route.
        const bool ok = (path ? std::optional(*path) : std::nullopt) == c.path &&
                        (method ? std::optional(*method) : std::nullopt) == c.method;
        if (!ok) check::fail(__FILE__, __LINE__, c.what);
    }
}

TEST(calls_become_calls_edges_from_caller_or_file_node) {
    // Resolution may run on several threads; edges still come in file and
    // call order.
    for (const std::size_t workers : {1, 3}) {
        const auto files = walked_all({"a.py", "b.py", "c.py"});
        std::vector<FileExtraction> extractions(3);
        extractions[0].definitions = {def("helper", "p::a.py::helper"), def("main", "p::a.py::main")};
        extractions[0].calls = {
            {"helper", std::nullopt},        // module level: from the File node, same_module
            {"helper", "p::a.py::main"},     // same_module 0.9
            {"helper", "p::a.py::main"},     // repeated: merged
            {"print", "p::a.py::main"},      // unresolved
            {"save", "p::a.py::main"},       // unique_name 0.75
            {"helper", "p::a.py::missing"},  // caller without node: skipped
        };
        extractions[1].definitions = {def("save", "p::b.py::save")};
        extractions[1].calls = {{"helper", "p::b.py::save"}};
        // c.py defines nothing, so its module-level calls come from its File node, id 4, and reach
        // save and main as unique names.
        extractions[2].calls = {{"save", std::nullopt}, {"main", std::nullopt}};
        CodeGraph graph("p", 1);
        SymbolRegistry registry;
        add_project_files_and_folders(graph, files);
        add_definitions(graph, registry, files, extractions);
        // With one or three workers alike, call edges follow all containment edges in file order,
        // then call order: from a.py come the file-level helper call (same module, 0.90), main's
        // merged helper calls and main's save call, unique across files (0.75); print and the call
        // from missing add nothing.
        add_calls(graph, registry, files, extractions, workers);
        // ids: 1 project, 2 a.py, 3 b.py, 4 c.py, 5 helper, 6 main, 7 save
        CHECK_EQ(edge_facts(graph),
                 (std::vector<std::string>{"1>2 CONTAINS_FILE", "1>3 CONTAINS_FILE", "1>4 CONTAINS_FILE",
                                           "2>5 CONTAINS_FILE", "2>6 CONTAINS_FILE", "3>7 CONTAINS_FILE",
                                           "2>5 CALLS 0.90", "6>5 CALLS 0.90", "6>7 CALLS 0.75",
                                           "7>5 CALLS 0.75", "4>7 CALLS 0.75", "4>6 CALLS 0.75"}));
    }
}

TEST(duplicate_calls_keep_the_higher_confidence) {
    // The same caller reaching the same target once by unique_name (0.75)
    // and once through an import (0.95), in both orders.
    for (const bool import_first : {false, true}) {
        const auto files = walked_all({"a.py", "b.py", "lib.py"});
        std::vector<FileExtraction> extractions(3);
        // lib.py's f is the only f, so the plain call resolves as a unique name (0.75).
        extractions[0].definitions = {def("main", "p::a.py::main")};
        extractions[2].definitions = {def("f", "p::lib.py::f")};
        // With import_first, a.py holds the imported call and b.py the plain one, so the 0.95 edge
        // is met first; otherwise the 0.75 edge is made first and the test expects it raised to
        // 0.95.
        FileExtraction& plain = extractions[import_first ? 1 : 0];
        FileExtraction& imported = extractions[import_first ? 0 : 1];
        // Both calls name a.py's main as caller, whichever file lists them, so they aim at one
        // edge.
        plain.calls = {{"f", "p::a.py::main"}};
        imported.calls = {{"f", "p::a.py::main"}};
        // The import of f from lib is what gives this call its 0.95.
        imported.imports = {{"lib", {"f"}}};
        CodeGraph graph("p", 1);
        SymbolRegistry registry;
        add_project_files_and_folders(graph, files);
        add_definitions(graph, registry, files, extractions);
        add_calls(graph, registry, files, extractions);
        std::size_t calls = 0;
        for (const Edge& e : graph.edges()) {
            if (e.edge_type != EdgeType::Calls) continue;
            ++calls;
            CHECK_EQ(e.confidence.value_or(0), 0.95);
        }
        // One Calls edge, not two, whichever confidence arrived first.
        CHECK_EQ(calls, std::size_t{1});
    }
}

TEST(one_callee_from_several_callers_of_a_file) {
    // The same callee reached from two definitions of one file, by each
    // strategy that does not read the caller and by suffix_match, which does;
    // a caller outside the file's prefix gets a suffix_match of its own.
    const auto files = walked_all({"x/a.py", "x/f.py", "y/f.py", "y/g.py"});
    std::vector<FileExtraction> extractions(4);
    // odd's qualified name lies under y/, outside a.py's path prefix, though a.py's extraction
    // lists it.
    extractions[0].definitions = {def("main", "p::x/a.py::main"), def("other", "p::x/a.py::other"),
                                  def("h", "p::x/a.py::h"), def("odd", "p::y/odd")};
    extractions[1].definitions = {def("f", "p::x/f.py::f")};
    extractions[2].definitions = {def("f", "p::y/f.py::f")};
    extractions[3].definitions = {def("g", "p::y/g.py::g")};
    // f is defined in x/f.py and y/f.py, so it is not unique; g is unique (0.75), h sits in the
    // caller's own module (0.90), and nothing resolves to no edge.
    for (const char* caller : {"p::x/a.py::main", "p::x/a.py::other"})
        for (const char* callee : {"f", "g", "h", "nothing"}) extractions[0].calls.push_back({callee, caller});
    extractions[0].calls.push_back({"f", std::nullopt});
    extractions[0].calls.push_back({"f", "p::y/odd"});
    // A repeat of main's first f call, merged into the existing edge rather than added.
    extractions[0].calls.push_back({"f", "p::x/a.py::main"});
    CodeGraph graph("p", 1);
    SymbolRegistry registry;
    add_project_files_and_folders(graph, files);
    add_definitions(graph, registry, files, extractions);
    add_calls(graph, registry, files, extractions, 2);
    // Looks ids up by qualified name, since the expected edges are built from them rather than
    // from fixed numbers.
    const auto id = [&](const char* qualified) { return std::to_string(graph.node_by_qualified_name(qualified)->id); };
    std::vector<std::string> calls;
    for (const std::string& fact : edge_facts(graph))
        if (fact.find("CALLS") != std::string::npos) calls.push_back(fact);
    const std::string main = id("p::x/a.py::main"), other = id("p::x/a.py::other");
    const std::string f = id("p::x/f.py::f"), g = id("p::y/g.py::g"), h = id("p::x/a.py::h");
    // suffix_match (0.55) picks the f sharing the caller's path prefix: x/f.py for main, other and
    // a.py's file node, y/f.py for odd.
    CHECK_EQ(calls, (std::vector<std::string>{main + ">" + f + " CALLS 0.55", main + ">" + g + " CALLS 0.75",
                                              main + ">" + h + " CALLS 0.90", other + ">" + f + " CALLS 0.55",
                                              other + ">" + g + " CALLS 0.75", other + ">" + h + " CALLS 0.90",
                                              id("p::x/a.py::__file__") + ">" + f + " CALLS 0.55",
                                              id("p::y/odd") + ">" + id("p::y/f.py::f") + " CALLS 0.55"}));
}

// A call reaches only definitions of its own language family: Python alone;
// JavaScript, TypeScript and TSX together. One candidate left in the family
// is a unique name, whatever the other family defines.
TEST(calls_resolve_within_their_language_family) {
    // strip is defined in both families, and helper only in JavaScript.
    const auto files = walked_all({"lib.js", "util.py", "app.py", "main.ts", "view.tsx"});
    std::vector<FileExtraction> extractions(5);
    extractions[0].definitions = {def("t", "p::lib.js::t", NodeLabel::Class), def("strip", "p::lib.js::t.strip", NodeLabel::Method),
                                  def("helper", "p::lib.js::helper")};
    extractions[1].definitions = {def("strip", "p::util.py::strip"), def("only_python", "p::util.py::only_python")};
    extractions[2].definitions = {def("main", "p::app.py::main")};
    // From Python, strip reaches only util.py's function, a unique name within the family, while
    // helper finds no Python definition and makes no edge.
    extractions[2].calls = {{"strip", "p::app.py::main"}, {"helper", "p::app.py::main"}};
    extractions[3].definitions = {def("run", "p::main.ts::run")};
    // From TypeScript, strip and helper resolve to the JavaScript definitions, and only_python,
    // defined only in Python, yields nothing.
    extractions[3].calls = {{"strip", "p::main.ts::run"}, {"helper", "p::main.ts::run"},
                            {"only_python", "p::main.ts::run"}};
    // view.tsx defines nothing, so its file node calls run in main.ts, the same family.
    extractions[4].calls = {{"run", std::nullopt}};
    CodeGraph graph("p", 1);
    SymbolRegistry registry;
    add_project_files_and_folders(graph, files);
    add_definitions(graph, registry, files, extractions);
    // add_calls reports success through has_value.
    CHECK(add_calls(graph, registry, files, extractions, 2).has_value());
    const auto id = [&](const char* qualified) { return std::to_string(graph.node_by_qualified_name(qualified)->id); };
    std::vector<std::string> calls;
    for (const std::string& fact : edge_facts(graph))
        if (fact.find("CALLS") != std::string::npos) calls.push_back(fact);
    CHECK_EQ(calls, (std::vector<std::string>{
                        id("p::app.py::main") + ">" + id("p::util.py::strip") + " CALLS 0.75",
                        id("p::main.ts::run") + ">" + id("p::lib.js::t.strip") + " CALLS 0.75",
                        id("p::main.ts::run") + ">" + id("p::lib.js::helper") + " CALLS 0.75",
                        id("p::view.tsx::__file__") + ">" + id("p::main.ts::run") + " CALLS 0.75"}));
}

// A handler named by its short name is looked up in the family of the file
// that declares the route, even when another family defines it first.
TEST(route_handler_names_are_looked_up_within_the_declaring_family) {
    const auto files = walked_all({"a.js", "views.py", "urls.py", "server.ts"});
    std::vector<FileExtraction> extractions(4);
    extractions[0].definitions = {def("index", "p::a.js::index"), def("about", "p::a.js::about")};
    extractions[1].definitions = {def("index", "p::views.py::index")};
    // urls.py is Python, so index resolves to views.py's index although a.js defines index first,
    // and about, defined only in JavaScript, gets no route.
    extractions[2].route_candidates = {{"GET", "/py", "", "index"}, {"GET", "/about", "", "about"}};
    // server.ts is in the JavaScript family, so its index is a.js's.
    extractions[3].route_candidates = {{"POST", "/js", "", "index"}};
    CodeGraph graph("p", 1);
    SymbolRegistry registry;
    add_project_files_and_folders(graph, files);
    add_definitions(graph, registry, files, extractions);
    apply_route_candidates(graph, files, extractions);
    // Route path of a node, or a dash when none was set.
    const auto route = [&](const char* qualified) {
        const std::string* path = graph.node_by_qualified_name(qualified)->properties.find("route_path");
        return path ? *path : std::string("-");
    };
    CHECK_EQ(route("p::views.py::index"), std::string("/py"));
    CHECK_EQ(route("p::a.js::index"), std::string("/js"));
    CHECK_EQ(route("p::a.js::about"), std::string("-"));  // no Python "about"
}

// The workers stop within the item they are in once the calling thread's
// poll says stop; without a stop they all run.
TEST(a_watched_parallel_for_stops_on_the_interrupt) {
    for (const bool stop : {false, true}) {
        struct Asked {
            bool stop;
            std::thread::id thread;
            bool other_thread_asked = false;
        } asked{stop, std::this_thread::get_id()};
        // The interrupt callback records any call from a thread other than the test's own; |=
        // keeps one such call from being overwritten by later ones.
        const Interrupt interrupt{[](void* context) {
                                      auto* a = static_cast<Asked*>(context);
                                      a->other_thread_asked |= std::this_thread::get_id() != a->thread;
                                      return a->stop;
                                  },
                                  &asked};
        InterruptPoll poll(interrupt);
        std::atomic<bool> stopping{false};
        std::atomic<int> done{0};
        // One start time for all items: without a stop, three workers hold the first items for
        // about 150 ms, and items started later see the deadline passed and finish at once.
        const auto started = std::chrono::steady_clock::now();
        // Eight items on three workers; an item's loop ends early only through stopping, so the
        // stop case relies on stopping being set once the poll reports stop.
        const bool finished = parallel_for_watched(8, 3, poll, stopping, [&](std::size_t) {
            // Each item runs until told to stop, or for 150 ms.
            while (!stopping.load() && std::chrono::steady_clock::now() - started < std::chrono::milliseconds{150})
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            ++done;
        });
        // A stopped run reports false, and a full run reports true.
        CHECK_EQ(finished, !stop);
        // The poll must be consulted only on the calling thread.
        CHECK(!asked.other_thread_asked);
        if (stop) CHECK(done.load() <= 3);  // the items in progress end, no other starts
        else CHECK_EQ(done.load(), 8);
    }
}

CHECK_MAIN
