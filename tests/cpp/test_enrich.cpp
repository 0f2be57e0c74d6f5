// The enrichment passes on small graphs, the co-change pass against real git
// histories and against fake git programs that fail in every way, and the
// child runner's bounds.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "enrich/child_process.h"
#include "enrich/enrich.h"
#include "enrich/git_history.h"
#include "enrich/similarity.h"
#include "enrich/tests_pass.h"
#include "temp_dir.h"

using namespace mivora;

namespace {

// A graph of File nodes (one per path) and of definitions (name in file).
struct GraphBuilder {
    CodeGraph graph{"p", 1};
    // When a key is reused, the later node overwrites the earlier one. "same.py::run" therefore
    // maps to the second run node.
    std::map<std::string, std::uint64_t> ids;  // by path, or by "path::name"

    // The node is named after the part following the last slash, and its qualified name embeds the
    // full path, so it is unique for each path.
    std::uint64_t file(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        return ids[path] = graph.add_node(NodeLabel::File, name, "p::" + path + "::__file__", path, 0, 0);
    }
    // The qualified name ends with ids.size(), read before the new key is inserted. Repeated
    // (path, name) pairs, such as two runs in same.py, therefore still get distinct qualified
    // names.
    std::uint64_t definition(NodeLabel label, const std::string& path, const std::string& name,
                             std::optional<std::string> file_path = std::nullopt) {
        if (!file_path) file_path = path;
        return ids[path + "::" + name] =
                   graph.add_node(label, name, "p::" + path + "::" + name + std::to_string(ids.size()), file_path, 1, 1);
    }
};

using EdgeSet = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Returned as a set, so edge order and duplicates don't matter. count_of is used where duplicates
// must show.
EdgeSet edges_of(const CodeGraph& graph, EdgeType type) {
    EdgeSet found;
    for (const Edge& edge : graph.edges())
        if (edge.edge_type == type) found.emplace(edge.source_id, edge.target_id);
    return found;
}

std::size_t count_of(const CodeGraph& graph, EdgeType type) {
    std::size_t n = 0;
    for (const Edge& edge : graph.edges()) n += edge.edge_type == type;
    return n;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An interrupt that says stop once `after` has passed since it was made.
struct StopAfter {
    Clock::time_point at;
    explicit StopAfter(milliseconds after) : at(Clock::now() + after) {}
    // The context is this, so the StopAfter must outlive every poll built on the interrupt. With
    // zero delay the interrupt is due at its first check.
    Interrupt interrupt() {
        return {[](void* self) { return Clock::now() >= static_cast<StopAfter*>(self)->at; }, this};
    }
};

// Both helpers run their pass with an interrupt that never asks to stop.
PassEnd link_tests(CodeGraph& graph) {
    InterruptPoll never(Interrupt{});
    return tests_pass::run(graph, never);
}

PassEnd similar(CodeGraph& graph, std::size_t budget = similarity::kEdgeBudget) {
    InterruptPoll never(Interrupt{});
    return similarity::link_same_names(graph, never, budget);
}

}  // namespace

// ---- test linking ----

TEST(test_files_link_to_their_subjects_by_name) {
    // The subject is the name with the test marker removed: "test_" before a .py name, "_test"
    // before .py, and ".test" or ".spec" before .tsx, .ts or .js. test_missing.py has no such file
    // and gets no edge. test_.py strips to ".py", and that file exists.
    GraphBuilder g;
    const auto test_parser = g.file("tests/test_parser.py");
    const auto parser = g.file("src/parser.py");
    const auto parser_test = g.file("lib/parser_test.py");
    const auto button_test = g.file("components/Button.test.tsx");
    const auto button = g.file("components/Button.tsx");
    const auto spec_ts = g.file("Button.spec.ts");
    const auto button_ts = g.file("Button.ts");
    const auto api_spec = g.file("api.spec.js");
    const auto api = g.file("api.js");
    g.file("test_missing.py");
    const auto odd = g.file("test_.py");  // its subject is named ".py"
    const auto dot_py = g.file(".py");
    link_tests(g.graph);
    CHECK_EQ(edges_of(g.graph, EdgeType::TestsFile),
             (EdgeSet{{test_parser, parser}, {parser_test, parser}, {button_test, button}, {spec_ts, button_ts},
                      {api_spec, api}, {odd, dot_py}}));
    // Test edges carry neither a confidence nor properties.
    for (const Edge& edge : g.graph.edges()) {
        CHECK(!edge.confidence);
        CHECK(edge.properties.empty());
    }
}

// With two candidates for "utils.py", the one added later becomes the subject.
TEST(the_last_file_of_a_shared_name_is_the_subject) {
    GraphBuilder g;
    g.file("a/utils.py");
    const auto last = g.file("b/utils.py");
    const auto test = g.file("test_utils.py");
    link_tests(g.graph);
    CHECK_EQ(edges_of(g.graph, EdgeType::TestsFile), (EdgeSet{{test, last}}));
}

// A file under a test directory with no derived subject falls back to the first same-named file
// outside test directories. spec/fixtures counts as a test directory, while "Tests" and "testing"
// do not. The jsx and test_util.ts files fall back this way because their own rules don't apply.
// tests/test_alone.py has a derived name, "alone.py", so it gets no fallback even though that name
// matches no file.
TEST(files_in_test_directories_fall_back_to_a_same_named_file_outside_them) {
    GraphBuilder g;
    const auto common_test = g.file("tests/common.py");
    const auto fixture = g.file("spec/fixtures/common.py");  // in a test directory: a source, never a target
    const auto first_common = g.file("src/common.py");
    g.file("zz/common.py");  // a later candidate: the first one is taken
    const auto jsx = g.file("__tests__/Button.test.jsx");  // no subject name: jsx is no test extension
    const auto jsx_subject = g.file("ui/Button.test.jsx");
    const auto util_ts = g.file("test/test_util.ts");  // the test_ rule needs .py
    const auto util_subject = g.file("lib/test_util.ts");
    g.file("Tests/other.py");  // directory names compare exactly
    g.file("testing/other.py");
    g.file("x/other.py");
    g.file("tests/lonely.py");
    g.file("tests/test_alone.py");  // a subject name without a subject: no fallback
    g.file("alone.py/test_alone.py");
    link_tests(g.graph);
    CHECK_EQ(edges_of(g.graph, EdgeType::TestsFile),
             (EdgeSet{{common_test, first_common}, {fixture, first_common}, {jsx, jsx_subject}, {util_ts, util_subject}}));
}

// ---- similarity ----

TEST(same_named_functions_in_different_files_are_linked_once_per_pair) {
    // Names are grouped after lowering and removing one "test_" prefix or "_test" suffix. That is
    // why parse_args, test_parse_args and Parse_Args_test all pair up, and why "test_" and
    // "test__test" both reduce to an empty name. latest_test_run keeps its inner "test" and
    // doesn't match latest_run. Nodes with the same file path, including the two empty paths, get
    // no edge.
    GraphBuilder g;
    const auto parse = g.definition(NodeLabel::Function, "src/cli.py", "parse_args");
    const auto test_parse = g.definition(NodeLabel::Function, "tests/test_cli.py", "test_parse_args");
    const auto suffixed = g.definition(NodeLabel::Method, "a.py", "Parse_Args_test");
    const auto run1 = g.definition(NodeLabel::Method, "same.py", "run");
    g.definition(NodeLabel::Method, "same.py", "run");  // same file as run1: no edge between them
    const auto run3 = g.definition(NodeLabel::Method, "other.py", "run");
    const auto upper = g.definition(NodeLabel::Function, "x.py", "Load");
    const auto lower = g.definition(NodeLabel::Function, "y.py", "load");
    const auto empty1 = g.definition(NodeLabel::Function, "e1.py", "test_");
    const auto empty2 = g.definition(NodeLabel::Function, "e2.py", "test__test");
    const auto accented = g.definition(NodeLabel::Function, "u1.py", "\xc3\x89TAT");  // ÉTAT
    const auto accented_lower = g.definition(NodeLabel::Function, "u2.py", "\xc3\xa9tat");
    g.definition(NodeLabel::Function, "l1.py", "latest_test_run");
    g.definition(NodeLabel::Function, "l2.py", "latest_run");
    g.definition(NodeLabel::Class, "c1.py", "Thing");  // classes never take part
    g.definition(NodeLabel::Class, "c2.py", "Thing");
    const auto no_path1 = g.definition(NodeLabel::Function, "n", "orphan", std::string());
    g.definition(NodeLabel::Function, "n2", "orphan", std::string());  // same (empty) path: no edge
    // Read after both runs in same.py were added, so this is the second one.
    const auto same = g.ids["same.py::run"];
    similar(g.graph);
    CHECK_EQ(edges_of(g.graph, EdgeType::SimilarTo),
             (EdgeSet{{parse, test_parse},
                      {parse, suffixed},
                      {test_parse, suffixed},
                      {run1, run3},
                      {same, run3},
                      {upper, lower},
                      {empty1, empty2},
                      {accented, accented_lower}}));
    (void)no_path1;
}

// An absent path counts as different from every present path. The two path-less nodes compare as
// the same file, so a and b are not linked to each other, and both link to c.
TEST(nodes_without_a_path_differ_from_nodes_with_one) {
    CodeGraph graph("p", 1);
    const auto a = graph.add_node(NodeLabel::Function, "f", "p::a", std::nullopt, 0, 0);
    const auto b = graph.add_node(NodeLabel::Function, "f", "p::b", std::nullopt, 0, 0);
    const auto c = graph.add_node(NodeLabel::Method, "F", "p::c", std::string("c.py"), 0, 0);
    similar(graph);
    CHECK_EQ(edges_of(graph, EdgeType::SimilarTo), (EdgeSet{{a, c}, {b, c}}));
}

// Sixty files give 60 * 59 / 2 = 1770 pairs. Each edge runs from the smaller id to the larger.
TEST(a_group_over_k_files_yields_every_pair) {
    GraphBuilder g;
    for (int i = 0; i < 60; ++i) g.definition(NodeLabel::Method, "m" + std::to_string(i) + ".py", "__init__");
    similar(g.graph);
    CHECK_EQ(count_of(g.graph, EdgeType::SimilarTo), std::size_t{60 * 59 / 2});
    for (const Edge& edge : g.graph.edges()) CHECK(edge.source_id < edge.target_id);
}

// Over the budget, the largest groups become stars, one at a time from the
// largest, until the edges fit. Group pairs (complete / star): run 10 / 4,
// save 6 / 3 and load 6 / 3 (a tie: save's first member comes first), init
// 2 / 1 (two of its members share a file), x 1 / 1; 25 edges when complete.
TEST(over_the_budget_the_largest_groups_become_stars) {
    // Insertion order sets the first member of each group. s0 is added before l0, which breaks the
    // tie between save and load.
    GraphBuilder g;
    std::map<std::string, std::vector<std::uint64_t>> members;
    const auto add = [&](const std::string& name, const std::string& file) {
        members[name].push_back(g.definition(NodeLabel::Function, file, name));
    };
    add("save", "s0.py");
    add("x", "x0.py");
    add("load", "l0.py");
    for (int i = 0; i < 5; ++i) add("run", "r" + std::to_string(i) + ".py");
    for (int i = 1; i < 4; ++i) add("load", "l" + std::to_string(i) + ".py");
    for (int i = 1; i < 4; ++i) add("save", "s" + std::to_string(i) + ".py");
    add("init", "i0.py");
    add("init", "i0.py");
    add("init", "i1.py");
    add("x", "x1.py");
    const auto files = [&](std::uint64_t id) { return *g.graph.node_by_id(id)->file_path; };
    // These two lambdas rebuild the expected edges. Both skip same-file pairs, so the init group
    // gives 2 edges when complete and 1 as a star.
    const auto complete = [&](const std::string& name, EdgeSet& out) {
        const auto& m = members[name];
        for (std::size_t i = 0; i < m.size(); ++i)
            for (std::size_t j = i + 1; j < m.size(); ++j)
                if (files(m[i]) != files(m[j])) out.emplace(m[i], m[j]);
    };
    const auto star = [&](const std::string& name, EdgeSet& out) {
        const auto& m = members[name];
        for (std::size_t j = 1; j < m.size(); ++j)
            if (files(m[0]) != files(m[j])) out.emplace(m[0], m[j]);
    };
    struct Case {
        std::size_t budget;
        std::set<std::string> stars;
        std::size_t edges;
    };
    // Budget 24: the complete graph has 25 edges, so run becomes a star (25 - 10 + 4 = 19). Budget
    // 18: save follows (19 - 6 + 3 = 16). Budget 15: load follows (13). Budget 12: init follows
    // (12). At budget 0 every group is a star and the 12 edges remain, yet the pass still
    // finishes.
    const std::vector<Case> cases = {
        {25, {}, 25},
        {24, {"run"}, 19},
        {19, {"run"}, 19},
        {18, {"run", "save"}, 16},
        {15, {"run", "save", "load"}, 13},
        {13, {"run", "save", "load"}, 13},
        {12, {"run", "save", "load", "init"}, 12},
        {0, {"run", "save", "load", "init", "x"}, 12},  // all stars, still over: kept so
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy of the unlinked graph.
        GraphBuilder copy = g;
        CHECK(similar(copy.graph, c.budget) == PassEnd::Finished);
        EdgeSet expected;
        for (const auto& [name, ids] : members) {
            if (c.stars.contains(name)) star(name, expected);
            else complete(name, expected);
        }
        // Reports which budget failed rather than printing the two sets.
        if (edges_of(copy.graph, EdgeType::SimilarTo) != expected)
            check::fail(__FILE__, __LINE__, "budget " + std::to_string(c.budget));
        CHECK_EQ(count_of(copy.graph, EdgeType::SimilarTo), c.edges);
    }
    // A star runs from the group's first member to each later one.
    GraphBuilder copy = g;
    // At budget 24 only run is a star. Its hub is the first member, run[0], so run[1] and run[4]
    // are not linked.
    similar(copy.graph, 24);
    CHECK(edges_of(copy.graph, EdgeType::SimilarTo).contains({members["run"][0], members["run"][4]}));
    CHECK(!edges_of(copy.graph, EdgeType::SimilarTo).contains({members["run"][1], members["run"][4]}));
}

TEST(the_similarity_pass_stops_when_interrupted) {
    GraphBuilder g;
    // One group of 3000 names gives 3000 * 2999 / 2 = 4,498,500 pairs.
    for (int i = 0; i < 3000; ++i) g.definition(NodeLabel::Method, "m" + std::to_string(i) + ".py", "__init__");
    // The stop is already due at the first check, so the pass must return Interrupted within a
    // second and leave fewer edges than a full run.
    StopAfter stop(milliseconds{0});
    InterruptPoll poll(stop.interrupt());
    const auto started = Clock::now();
    // 4.5 million pairs: far more than one check interval's work.
    CHECK(similarity::run(g.graph, poll) == PassEnd::Interrupted);
    CHECK(Clock::now() - started < milliseconds{1000});
    CHECK(count_of(g.graph, EdgeType::SimilarTo) < std::size_t{3000 * 2999 / 2});
}

// ---- co-change history ----

namespace {

// The exit status is ignored by most callers.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Single quotes keep a temporary path with spaces as one shell word.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A repository with the given commits, each a list of paths whose contents
// change in it.
void make_history(const std::string& root, const std::vector<std::vector<std::string>>& commits) {
    sh("git init -q " + quoted(root));
    int serial = 0;
    for (const auto& commit : commits) {
        // serial grows across all writes, so each listed file gets new contents in every commit. A
        // file committed earlier therefore still shows as changed.
        for (const auto& path : commit) write_file(root + "/" + path, "x = " + std::to_string(++serial) + "\n");
        // The author is given with -c so that commits work without any git configuration.
        sh("cd " + quoted(root) + " && git add -A && git -c user.name=t -c user.email=t@t commit -q -m c");
    }
}

// A graph with one File node per path.
CodeGraph files_graph(const std::vector<std::string>& paths) {
    CodeGraph graph("p", 1);
    for (const auto& path : paths) graph.add_node(NodeLabel::File, path, "p::" + path + "::__file__", path, 0, 0);
    return graph;
}

// Properties are compared as the exact strings stored on the edge. The defaulted <=> gives the
// ordering std::set needs.
struct Coupled {
    std::string source, target, co_changes, score;
    auto operator<=>(const Coupled&) const = default;
};

// Lets a set of Coupled values be printed.
std::ostream& operator<<(std::ostream& os, const std::set<Coupled>& edges) {
    for (const auto& e : edges) os << "(" << e.source << " -> " << e.target << " " << e.co_changes << " " << e.score << ")";
    return os;
}

std::set<Coupled> co_changes(const CodeGraph& graph) {
    std::set<Coupled> found;
    for (const Edge& edge : graph.edges()) {
        if (edge.edge_type != EdgeType::CoChanged) continue;
        // A missing property shows as "?", so the comparison fails visibly instead of
        // dereferencing null.
        const std::string* n = edge.properties.find("co_changes");
        const std::string* score = edge.properties.find("coupling_score");
        found.insert({*graph.node_by_id(edge.source_id)->file_path, *graph.node_by_id(edge.target_id)->file_path,
                      n ? *n : "?", score ? *score : "?"});
        CHECK(!edge.confidence);
        // Each co-change edge carries exactly the count and the score.
        CHECK_EQ(edge.properties.size(), std::size_t{2});
    }
    return found;
}

// The count includes "." and ".." and the descriptor opendir holds. Only the difference between
// two calls is used, so these extra entries cancel.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

// No child of this process is left, running or unreaped.
bool no_children() {
    int status = 0;
    // waitpid fails with ECHILD only when no child exists. A running child returns 0, and a zombie
    // would be reaped and return its pid, so both give false.
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// PATH set to dir (and back at the end).
struct PathOverride {
    // Saved before the constructor body changes PATH. An unset PATH is saved as "".
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit PathOverride(const std::string& dir) { ::setenv("PATH", dir.c_str(), 1); }
    ~PathOverride() { ::setenv("PATH", saved.c_str(), 1); }
};

PassEnd history(CodeGraph& graph, const std::string& root) {
    InterruptPoll never(Interrupt{});
    return git_history::run(graph, root, never);
}

// A directory holding an executable "git" running script under /bin/sh.
std::string fake_git_dir(const std::filesystem::path& dir, const std::string& script) {
    const std::string bin = dir.string();
    // Mode 0755 lets a PATH search find and run the script.
    write_file(bin + "/git", "#!/bin/sh\n" + script);
    ::chmod((bin + "/git").c_str(), 0755);
    return bin;
}

// Gone, or dead and waiting for a parent that is not this process.
bool process_ended(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the last ") ", found with rfind because the command name in
        // parentheses may itself contain ") ".
        const std::size_t close = text.rfind(") ");
        // A missing or unreadable stat file also counts as ended. The check retries up to 100
        // times at 10 ms, about one second.
        if (!stat || close == std::string::npos || text[close + 2] == 'Z' || text[close + 2] == 'X') return true;
        std::this_thread::sleep_for(milliseconds{10});  // a killed process takes a moment to die
    }
    return false;
}

}  // namespace

// The score is the shared count divided by the larger of the two files' change counts. a/b give 3
// / 3 = 1.00, hot/warm give 3 / 4 = 0.75, and e1/e2 give 5 / 8, which appears as "0.62" (two
// decimals, with the exact half rounded down). c1/c2 at 3 / 20 = 0.15 get no edge, nor do d1/d2
// with only 2 shared commits.
TEST(co_changes_count_pairs_and_score_them_against_the_busier_file) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    std::vector<std::vector<std::string>> commits;
    for (int i = 0; i < 3; ++i) commits.push_back({"a.py", "b.py"});      // 3 together, nothing else: 1.00
    for (int i = 0; i < 3; ++i) commits.push_back({"hot.py", "warm.py"});  // 3 together
    for (int i = 0; i < 7; ++i) commits.push_back({"hot.py"});             // hot 10 in all
    commits.push_back({"warm.py"});                                        // warm 4: 3 / 4
    for (int i = 0; i < 3; ++i) commits.push_back({"c1.py", "c2.py"});     // 3 together, but both
    for (int i = 0; i < 17; ++i) commits.push_back({"c1.py"});             // changed 20 times: 0.15
    for (int i = 0; i < 17; ++i) commits.push_back({"c2.py"});
    for (int i = 0; i < 5; ++i) commits.push_back({"e1.py", "e2.py"});     // 5 together,
    for (int i = 0; i < 3; ++i) commits.push_back({"e1.py"});              // each 8 times: 5/8
    for (int i = 0; i < 3; ++i) commits.push_back({"e2.py"});
    for (int i = 0; i < 2; ++i) commits.push_back({"d1.py", "d2.py"});     // only 2 together
    commits.push_back({"README.py", "api.py"});                            // upper case sorts first
    commits.push_back({"README.py", "api.py"});
    commits.push_back({"README.py", "api.py"});
    make_history(root, commits);
    CodeGraph graph = files_graph({"a.py", "b.py", "hot.py", "warm.py", "c1.py", "c2.py", "e1.py", "e2.py",
                                         "d1.py", "d2.py", "api.py", "README.py"});
    history(graph, root);
    // The source is the lesser path in byte order, which is why "README.py" comes before "api.py".
    CHECK_EQ(co_changes(graph), (std::set<Coupled>{{"a.py", "b.py", "3", "1.00"},
                                                   {"hot.py", "warm.py", "3", "0.75"},
                                                   {"e1.py", "e2.py", "5", "0.62"},
                                                   {"README.py", "api.py", "3", "1.00"}}));
}

TEST(a_commit_of_more_than_twenty_paths_counts_for_nothing) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    std::vector<std::string> twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty.push_back("f" + std::to_string(i) + ".py");
    twenty_one = twenty;
    twenty_one.push_back("g.py");
    // f0 and f1 change together in three commits of 20 paths; the 21-path
    // commits, had they counted, would lower the score below 0.3.
    std::vector<std::vector<std::string>> commits = {twenty, twenty, twenty};
    for (int i = 0; i < 8; ++i) commits.push_back(twenty_one);
    make_history(root, commits);
    std::vector<std::string> paths = twenty;
    paths.push_back("g.py");
    CodeGraph graph = files_graph(paths);
    history(graph, root);
    // A count of 3 rather than 11 for f0 and f1, and no pair with g.py, show that the 21-path
    // commits were skipped entirely.
    const auto found = co_changes(graph);
    CHECK_EQ(found.size(), std::size_t{20 * 19 / 2});
    CHECK(found.contains(Coupled{"f0.py", "f1.py", "3", "1.00"}));
}

// By default git prints paths with non-ASCII bytes, quotes, backslashes or tabs in quoted, escaped
// form. These must be unquoted before they can match the graph's paths.
TEST(quoted_paths_are_decoded_before_they_are_matched) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    const std::string cafe = "caf\xc3\xa9.py";
    const std::string odd = "sub dir/we\"ird\\name\t.py";
    std::vector<std::vector<std::string>> commits(3, std::vector<std::string>{cafe, "plain.py", odd});
    make_history(root, commits);
    CodeGraph graph = files_graph({cafe, "plain.py", odd});
    history(graph, root);
    CHECK_EQ(co_changes(graph), (std::set<Coupled>{{cafe, "plain.py", "3", "1.00"},
                                                   {cafe, odd, "3", "1.00"},
                                                   {"plain.py", odd, "3", "1.00"}}));
}

TEST(a_worktree_whose_git_entry_is_a_file_runs_the_pass) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    make_history(root, std::vector<std::vector<std::string>>(3, std::vector<std::string>{"a.py", "b.py"}));
    const std::string linked = dir.path.string() + "/linked";
    sh("cd " + quoted(root) + " && git worktree add -q " + quoted(linked) + " 2>/dev/null");
    struct stat meta{};
    // In a linked worktree, ".git" is a regular file, so the pass must accept a file as well as a
    // directory.
    CHECK(::stat((linked + "/.git").c_str(), &meta) == 0 && S_ISREG(meta.st_mode));
    CodeGraph graph = files_graph({"a.py", "b.py"});
    CHECK(enrich_graph(graph, linked).has_value());
    CHECK_EQ(co_changes(graph), (std::set<Coupled>{{"a.py", "b.py", "3", "1.00"}}));

    // Without a ".git" entry no git is started at all.
    const std::string plain = dir.path.string() + "/plain";
    sh("mkdir " + quoted(plain));
    const std::string fake = dir.path.string() + "/bin";
    // If this fake git ever ran, it would leave a "started" file behind.
    write_file(fake + "/git", "#!/bin/sh\ntouch " + dir.path.string() + "/started\nexit 1\n");
    ::chmod((fake + "/git").c_str(), 0755);
    CodeGraph none = files_graph({"a.py"});
    {
        PathOverride path(fake);
        CHECK(enrich_graph(none, plain).has_value());
    }
    // No "started" file, yet enrich_graph succeeded: the pass ends quietly when there is no ".git"
    // entry.
    CHECK(!std::filesystem::exists(dir.path / "started"));
}

TEST(a_failing_or_strange_git_adds_nothing_and_leaves_nothing_behind) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    // An empty ".git" directory is enough for the pass to start git.
    sh("mkdir -p " + quoted(root + "/.git"));
    // The \\001 is kept for the script's printf, which turns it into the 0x01 byte that opens each
    // commit record.
    const std::string three_commits = "\\001COMMIT\na.py\nb.py\n\\001COMMIT\na.py\nb.py\n\\001COMMIT\na.py\nb.py\n";
    struct Case {
        const char* what;
        std::string script;  // empty: no git on PATH at all
        std::size_t edges;
    };
    // Any non-zero exit, invalid UTF-8, an overlong line or a death by signal throws away all
    // output, even the valid commits printed first. With no git at all, the pass simply adds
    // nothing. In the argument case, exit codes 3 to 6 identify which check failed.
    const std::vector<Case> cases = {
        {"missing", "", 0},
        {"carriage returns and Unicode spaces around the lines",
         "for i in 1 2 3; do printf ' \\001COMMIT\\r\\n\\342\\200\\202a.py\\343\\200\\200\\r\\n\\tb.py \\r\\n\\n'; done\n", 1},
        {"exit 1", "printf '" + three_commits + "'\nexit 1\n", 0},
        {"invalid UTF-8", "printf '" + three_commits + "c\\377.py\\n'\n", 0},
        // A line longer than any path is no log, and is not held whole.
        {"a line of megabytes", "printf '" + three_commits + "'\nhead -c 2000000 /dev/zero | tr '\\0' 'e'\n", 0},
        {"killed by a signal", "printf '" + three_commits + "'\nkill -9 $$\n", 0},
        // Megabytes on both streams: neither may fill up and stall the child.
        {"floods both streams",
         "head -c 4000000 /dev/zero | tr '\\0' 'e' >&2\nprintf '" + three_commits +
             "'\nyes \"$(printf '\\001COMMIT')\" | head -c 4000000\nhead -c 3000000 /dev/zero | tr '\\0' 'e' >&2\n",
         1},
        {"arguments as given, stdin empty, cwd the root",
         "[ \"$*\" = 'log --name-only --pretty=format:%x01COMMIT --since=1 year ago -n 10000' ] || exit 3\n"
         "[ \"$#\" = 6 ] || exit 4\n[ \"$(pwd)\" = '" + root + "' ] || exit 5\n"
         "[ -z \"$(cat)\" ] || exit 6\nprintf '" + three_commits + "'\n",
         1},
    };
    const std::size_t descriptors = open_descriptors();
    for (const Case& c : cases) {
        // Each case gets its own directory, so an earlier case's git can't be found.
        const std::string bin = dir.path.string() + "/bin-" + std::to_string(&c - cases.data());
        sh("mkdir -p " + quoted(bin));
        if (!c.script.empty()) {
            write_file(bin + "/git", "#!/bin/sh\n" + c.script);
            ::chmod((bin + "/git").c_str(), 0755);
        }
        CodeGraph graph = files_graph({"a.py", "b.py"});
        {
            // /usr/bin and /bin stay on PATH so the scripts find printf, head and tr. The missing
            // case then narrows PATH to its empty directory alone.
            PathOverride path(bin + ":/usr/bin:/bin");
            if (c.script.empty()) ::setenv("PATH", bin.c_str(), 1);
            history(graph, root);
        }
        // The case name is printed first because CHECK_EQ itself doesn't say which case failed.
        if (graph.edges().size() != c.edges) std::fprintf(stderr, "  case: %s\n", c.what);
        CHECK_EQ(graph.edges().size(), c.edges);
        CHECK(no_children());
        // Every case must leave no child and no extra open descriptor.
        CHECK_EQ(open_descriptors(), descriptors);
    }
}

// The longest history git is asked for: 10,000 commits of 20 paths each,
// 500 groups of files each changed together 20 times.
TEST(a_full_history_is_counted_in_full) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    std::filesystem::create_directories(root + "/.git");
    std::string log;
    std::vector<std::string> paths;
    // Commit i touches the 20 files of group i % 500, so each group changes together 20 times.
    // That gives 190 pairs per group, 95,000 edges in all, each with count 20 and score 1.00.
    for (int commit = 0; commit < 10000; ++commit) {
        log += "\001COMMIT\n";
        for (int k = 0; k < 20; ++k) log += "d" + std::to_string(commit % 500) + "/f" + std::to_string(k) + ".py\n";
    }
    for (int group = 0; group < 500; ++group)
        for (int k = 0; k < 20; ++k) paths.push_back("d" + std::to_string(group) + "/f" + std::to_string(k) + ".py");
    write_file(dir.path / "history.txt", log);
    const std::string bin = dir.path.string() + "/bin";
    // exec makes cat itself the child, so the log is the only output.
    write_file(bin + "/git", "#!/bin/sh\nexec cat '" + (dir.path / "history.txt").string() + "'\n");
    ::chmod((bin + "/git").c_str(), 0755);
    CodeGraph graph = files_graph(paths);
    {
        PathOverride path(bin + ":/usr/bin:/bin");
        history(graph, root);
    }
    CHECK_EQ(count_of(graph, EdgeType::CoChanged), std::size_t{500 * 190});
    const Edge& first = graph.edges().front();
    CHECK_EQ(*first.properties.find("co_changes"), std::string("20"));
    CHECK_EQ(*first.properties.find("coupling_score"), std::string("1.00"));
}

TEST(a_path_named_like_a_word_marker_is_a_path) {
    // git lists paths in byte order, so COMMIT comes between A.py and D.py.
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    // The marker line starts with the 0x01 byte, so a file named COMMIT must be read as an
    // ordinary path.
    make_history(root, std::vector<std::vector<std::string>>(3, std::vector<std::string>{"A.py", "COMMIT", "D.py"}));
    CodeGraph graph = files_graph({"A.py", "COMMIT", "D.py"});
    history(graph, root);
    CHECK_EQ(co_changes(graph), (std::set<Coupled>{{"A.py", "COMMIT", "3", "1.00"},
                                                   {"A.py", "D.py", "3", "1.00"},
                                                   {"COMMIT", "D.py", "3", "1.00"}}));
}

// A git that never ends is stopped at the time limit, or at once when the
// run is interrupted, with whatever it started; what it printed counts for
// nothing.
TEST(a_hanging_git_is_stopped_by_the_time_limit_or_the_interrupt) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    std::filesystem::create_directories(root + "/.git");
    const std::string pids = dir.path.string() + "/pids";
    const std::string history = "\\001COMMIT\\na.py\\nb.py\\n";
    // The script prints three valid commits, then starts a background sleep, records its pid and
    // waits on it.
    const std::string bin = fake_git_dir(dir.path / "bin", "printf '" + history + history + history +
                                                               "'\nsleep 100 &\necho $! > " + quoted(pids) +
                                                               "\nwait\n");
    const std::size_t descriptors = open_descriptors();
    for (const bool interrupted : {false, true}) {
        CodeGraph graph = files_graph({"a.py", "b.py"});
        // One hour: with no interrupt, only the 300 ms limit can end that run.
        StopAfter stop(interrupted ? milliseconds{100} : milliseconds{3600'000});
        InterruptPoll poll(stop.interrupt());
        const auto started = Clock::now();
        PassEnd end;
        {
            PathOverride path(bin + ":/usr/bin:/bin");
            end = interrupted ? git_history::run(graph, root, poll)
                              : git_history::run_within(graph, root, poll, milliseconds{300});
        }
        // A timeout ends the pass as Finished, with no edges. An interrupt ends it as Interrupted.
        // Either way the background sleep must be ended too.
        CHECK(end == (interrupted ? PassEnd::Interrupted : PassEnd::Finished));
        CHECK(Clock::now() - started < milliseconds{3000});
        CHECK(graph.edges().empty());
        CHECK(no_children());
        CHECK_EQ(open_descriptors(), descriptors);
        std::ifstream pid_file(pids);
        pid_t grandchild = 0;
        // This fails if the script never got as far as writing the pid.
        CHECK(pid_file >> grandchild);
        if (grandchild > 0) CHECK(process_ended(grandchild));
    }
}

TEST(an_interrupt_while_git_hangs_ends_the_enrichment_with_an_error) {
    TempDir dir;
    const std::string root = dir.path.string() + "/repo";
    std::filesystem::create_directories(root + "/.git");
    // exec makes the sleep itself the child git process.
    const std::string bin = fake_git_dir(dir.path / "bin", "exec sleep 100\n");
    CodeGraph graph = files_graph({"a.py"});
    StopAfter stop(milliseconds{100});
    const auto started = Clock::now();
    Result<void> enriched;
    {
        PathOverride path(bin + ":/usr/bin:/bin");
        // enrich_graph turns the pass's interruption into an error of kind Interrupted.
        enriched = enrich_graph(graph, root, stop.interrupt());
    }
    CHECK(!enriched && enriched.error().kind == ErrorKind::Interrupted);
    CHECK(Clock::now() - started < milliseconds{3000});
    CHECK(no_children());
}

// ---- the child runner ----

namespace {

struct ProgramRun {
    Result<ProgramEnd> end;
    std::string output;
    Clock::duration took;
};

// The script sees "sh" as $0 and first_arg as $1, and runs in "/". Each piece passed to the sink
// is appended in arrival order, and only standard output reaches it.
ProgramRun run_sh(const std::string& script, milliseconds limit, const Interrupt& interrupt = {},
                  const std::string& first_arg = "") {
    InterruptPoll poll(interrupt);
    std::string output;
    const auto started = Clock::now();
    auto end = run_program("sh", {"-c", script, "sh", first_arg}, "/", limit, poll,
                           [&](std::string_view piece) { output.append(piece); });
    return {std::move(end), std::move(output), Clock::now() - started};
}

}  // namespace

// A script with `background` set leaves a process running, whose pid it
// writes to the file named by $1; that process must be gone afterwards.
TEST(run_program_ends_however_the_child_behaves) {
    struct Case {
        const char* what;
        std::string script;
        milliseconds limit;
        milliseconds interrupt_after;  // 0: never
        ProgramEnd end;
        std::string output_begins;
        bool background = false;
    };
    const milliseconds long_limit{20'000};
    // Standard error is not captured, so "err" never appears in the output. Output read before a
    // timeout is kept. A child that closes its output is still waited for until the limit. A child
    // that exits while a background process keeps the pipe open, or floods it, still ends as
    // Succeeded, and that background process must then be gone.
    const std::vector<Case> cases = {
        {"exits 0, both streams written", "echo out; echo err >&2", long_limit, {}, ProgramEnd::Succeeded, "out\n"},
        {"exits 2", "echo out; exit 2", long_limit, {}, ProgramEnd::Failed, "out\n"},
        {"killed by a signal", "kill -9 $$", long_limit, {}, ProgramEnd::Failed, ""},
        {"never ends", "echo out; exec sleep 100", milliseconds{200}, {}, ProgramEnd::TimedOut, "out\n"},
        {"closes its output, never ends", "exec >&-; exec sleep 100", milliseconds{200}, {}, ProgramEnd::TimedOut,
         ""},
        {"never ends, interrupted", "exec sleep 100", long_limit, milliseconds{100}, ProgramEnd::Interrupted, ""},
        {"a background process outlives the time limit", "sleep 100 & echo $! > \"$1\"; exec sleep 100",
         milliseconds{200}, {}, ProgramEnd::TimedOut, "", true},
        {"exits while a background process holds the output", "sleep 100 & echo $! > \"$1\"; echo done",
         long_limit, {}, ProgramEnd::Succeeded, "done\n", true},
        {"exits while a background process floods the output", "yes & echo $! > \"$1\"; exit 0", long_limit, {},
         ProgramEnd::Succeeded, "", true},
        {"writes megabytes", "head -c 3000000 /dev/zero | tr '\\0' 'e'", long_limit, {}, ProgramEnd::Succeeded,
         "eeee"},
    };
    TempDir dir;
    const std::string pid_file = (dir.path / "pid").string();
    const std::size_t descriptors = open_descriptors();
    for (const Case& c : cases) {
        StopAfter stop(c.interrupt_after);
        // The StopAfter is built even for cases without an interrupt, but it is passed on only
        // when interrupt_after is non-zero.
        const auto run =
            run_sh(c.script, c.limit, c.interrupt_after.count() ? stop.interrupt() : Interrupt{}, pid_file);
        // Only a prefix is compared, since output such as a flood from yes varies in length.
        const bool ended_so = run.end && *run.end == c.end && run.output.starts_with(c.output_begins);
        if (!ended_so) check::fail(__FILE__, __LINE__, std::string(c.what) + ": ended otherwise");
        if (run.took > milliseconds{3000}) check::fail(__FILE__, __LINE__, std::string(c.what) + ": too slow");
        if (c.background) {
            std::ifstream written(pid_file);
            pid_t background = 0;
            written >> background;
            if (background <= 0 || !process_ended(background))
                check::fail(__FILE__, __LINE__, std::string(c.what) + ": background process left");
        }
        CHECK(no_children());
        CHECK_EQ(open_descriptors(), descriptors);
    }
    CHECK(run_sh("echo out", long_limit).output == "out\n");
    // All 3,000,000 bytes must arrive.
    CHECK(run_sh("head -c 3000000 /dev/zero", long_limit).output.size() == std::size_t{3000000});
    InterruptPoll never(Interrupt{});
    const auto ignore = [](std::string_view) {};
    // A program not found on PATH, or a missing working directory, comes back as an error rather
    // than a ProgramEnd, and still leaves no child behind.
    CHECK(!run_program("no-such-program-anywhere", {}, "/", long_limit, never, ignore));
    CHECK(!run_program("sh", {"-c", "true"}, "/no/such/directory", long_limit, never, ignore));
    CHECK(no_children());
    CHECK_EQ(open_descriptors(), descriptors);
}

TEST(run_program_keeps_the_child_off_the_callers_standard_error) {
    TempDir dir;
    const std::string captured = (dir.path / "stderr").string();
    // The original standard error is saved with dup so it can be restored after the run.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const auto run = run_sh("echo err >&2; echo out", milliseconds{20'000});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    CHECK(run.end && *run.end == ProgramEnd::Succeeded);
    CHECK_EQ(run.output, std::string("out\n"));
    // An empty file shows the child's standard error never reached the caller's.
    CHECK_EQ(std::filesystem::file_size(captured), std::uintmax_t{0});
}

TEST(an_exception_from_the_sink_stops_and_reaps_the_child) {
    const std::size_t descriptors = open_descriptors();
    InterruptPoll never(Interrupt{});
    bool thrown = false;
    // The sink throws on its first piece. The exception must leave run_program only after the
    // sleeping child has been stopped and reaped and its descriptors closed.
    try {
        (void)run_program("sh", {"-c", "echo out; exec sleep 100"}, "/", milliseconds{20'000}, never,
                          [](std::string_view) { throw std::runtime_error("full"); });
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    CHECK(thrown);
    CHECK(no_children());
    CHECK_EQ(open_descriptors(), descriptors);
}

CHECK_MAIN
