// The indexing run as a whole: the busy flag, and the write that replaces
// whatever a database file at the target path already holds.
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "core/fs.h"
#include "pipeline/index_pipeline.h"
#include "pipeline/write_index.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// A temporary directory removed with everything below it.
class TempDir {
public:
    // mkdtemp fills in the XXXXXX of the writable array in place and creates the directory, so
    // path_ names a fresh directory that only this object uses.
    TempDir() {
        char pattern[] = "/tmp/mivora-pipeline-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // Deletes the whole tree through the shell at scope end; the single quotes keep the generated
    // path a single argument to rm.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // The temporary ofstream is closed at the end of the statement, so the text is on disk before
    // the full path is returned; rel must name a file in an existing directory.
    std::string write(const std::string& rel, const std::string& text) const {
        const std::string full = path_ + "/" + rel;
        std::ofstream(full) << text;
        return full;
    }

private:
    std::string path_;
};

// Describes rel to the stamping code as a Python file whose full path fills the first and last
// fields. The file need not exist, as missing.py in the replacement test shows.
WalkedFile walked(const TempDir& dir, const std::string& rel) {
    const std::string full = dir.path() + "/" + rel;
    return WalkedFile{full, rel, Language::Python, full};
}

// Builds a project node plus one File node per path, each joined to the project by a ContainsFile
// edge. In these tests the project gets id 1 and the first file id 2, hence the expected key
// 1:2:CONTAINS_FILE.
CodeGraph file_graph(const std::string& project, const std::vector<std::string>& files) {
    CodeGraph graph(project, 1);
    const auto root = graph.add_node(NodeLabel::Project, project, project, std::nullopt, 0, 0);
    for (const auto& rel : files) {
        const auto id = graph.add_node(NodeLabel::File, rel, project + "::" + rel + "::__file__", rel, 0, 0);
        graph.add_edge(Edge{root, id, EdgeType::ContainsFile, std::nullopt, {}});
    }
    return graph;
}

// Flattens a database into one comparable list: node qualified names, then edge keys, then one
// entry per file stamp of project p. A failed open gives a single marker and a failed read adds
// nothing, so either shows up as a mismatch.
std::vector<std::string> stored_names(const std::string& db) {
    std::vector<std::string> names;
    auto store = open_store(db);
    if (!store) return {"<open failed>"};
    for (const Node& n : store->all_nodes().value_or(std::vector<Node>{})) names.push_back(n.qualified_name);
    for (const Edge& e : store->all_edges().value_or(std::vector<Edge>{}))
        names.push_back(edge_key(e.source_id, e.target_id, e.edge_type));
    for (const auto& s : store->project_file_stamps("p").value_or(std::vector<StampRecord>{}))
        names.push_back("stamp " + s.rel_path);
    return names;
}

constexpr const char* kBusyMessage = "Pipeline busy \xe2\x80\x94 another index is running";

// True when a run is admitted now: one on a missing path fails, but not as busy.
bool admits_a_run() {
    // The path does not exist, so an admitted run still fails, but with another error kind. Only a
    // held busy flag yields PipelineBusy, which makes this false just while a run is under way.
    const auto result = index_repository("/nonexistent/mivora-admits-a-run", IndexOptions{});
    return result.has_value() || result.error().kind != ErrorKind::PipelineBusy;
}

// Two more runs asked for from inside a run (through its interrupt check,
// which the run asks before it writes anything).
struct NestedRuns {
    std::string repo;
    std::string db;
    int asked = 0;
    std::optional<CoreError> first_refusal;
    std::optional<CoreError> second_refusal;
    // Set when the outer run's database file did not exist yet, after both refusals.
    bool database_absent = false;
};

// Interrupt callback for the outer run. It always answers false, so the outer run goes on to write
// its database.
bool start_nested_runs(void* context) {
    auto& nested = *static_cast<NestedRuns*>(context);
    // Post-increment: the first call sees 0 and proceeds, and every later call returns at once.
    if (nested.asked++ > 0) return false;
    if (auto first = index_repository(nested.repo, IndexOptions{}); !first) nested.first_refusal = first.error();
    // The refused run must not clear the flag that the outer run holds.
    if (auto second = index_repository(nested.repo, IndexOptions{}); !second) nested.second_refusal = second.error();
    nested.database_absent = !stat_path(nested.db).has_value();
    return false;
}

}  // namespace

TEST(busy_flag_refuses_a_second_run_and_touches_nothing) {
    TempDir repo;
    repo.write("main.py", "def f(): pass\n");
    NestedRuns nested;
    nested.repo = repo.path();
    // Derived the same way the pipeline names its database, so the test can check its absence and
    // remove it afterwards.
    nested.db = database_path_for_project(project_name_for_path(repo.path()));
    // The interrupt carries &nested as its untyped context, which start_nested_runs casts back.
    const auto outer = index_repository(repo.path(), IndexOptions{}, Interrupt{start_nested_runs, &nested});
    CHECK(outer.has_value());
    CHECK(nested.asked > 0);
    CHECK(nested.first_refusal.has_value());
    if (nested.first_refusal) {
        CHECK(nested.first_refusal->kind == ErrorKind::PipelineBusy);
        CHECK_EQ(nested.first_refusal->message(), std::string(kBusyMessage));
    }
    CHECK(nested.second_refusal.has_value() && nested.second_refusal->kind == ErrorKind::PipelineBusy);
    CHECK(nested.database_absent);
    // Once the outer run has returned, its flag has been dropped and a new run is admitted.
    CHECK(admits_a_run());
    remove_database_file(nested.db);
}

// Covers a failed run on a missing path, a successful run on an empty directory and one on a
// single source file, checking after each that the flag was let go.
TEST(busy_flag_is_released_whatever_the_outcome) {
    TempDir repo;
    const auto missing = index_repository(repo.path() + "/does-not-exist", IndexOptions{});
    CHECK(!missing.has_value());
    CHECK(admits_a_run());

    const auto empty = index_repository(repo.path(), IndexOptions{});
    CHECK(empty.has_value());
    CHECK(admits_a_run());

    repo.write("main.py", "def f(): pass\n");
    const auto indexed = index_repository(repo.path(), IndexOptions{});
    CHECK(indexed.has_value());
    if (indexed) CHECK_EQ(indexed->node_count, std::uint64_t{3});
    CHECK(admits_a_run());
    remove_database_file(database_path_for_project(project_name_for_path(repo.path())));
}

// Claims the build file of db and writes the graph with the stamps of files
// through it.
Result<void> claim_and_write(const std::string& db, const CodeGraph& graph, const std::vector<WalkedFile>& files,
                             const Interrupt& interrupt = {}) {
    // The claimed build file lives until the function returns, so it is held for the whole write
    // and dropped after write_index finishes or fails.
    auto build = BuildFile::claim(db, "p");
    if (!build) return std::unexpected(build.error());
    return write_index(*build, db, graph, file_stamps(files), interrupt);
}

// The second write must leave no trace of the first: old.py, gone.py and their edges vanish, and
// only new.py gets a stamp, since missing.py was never written to disk.
TEST(write_replaces_the_old_database_by_a_rename) {
    TempDir dir;
    dir.write("new.py", "x = 1\n");
    dir.write("old.py", "y = 2\n");
    const std::string db = dir.path() + "/p.gstore";
    {
        const std::vector<WalkedFile> files = {walked(dir, "old.py")};
        CHECK(claim_and_write(db, file_graph("p", {"old.py", "gone.py"}), files).has_value());
    }
    const std::vector<WalkedFile> files = {walked(dir, "new.py"), walked(dir, "missing.py")};
    CHECK(claim_and_write(db, file_graph("p", {"new.py"}), files).has_value());
    CHECK_EQ(stored_names(db), (std::vector<std::string>{"p", "p::new.py::__file__", "1:2:CONTAINS_FILE",
                                                        "stamp new.py"}));
    // The unfinished path is gone once the new database is in place.
    CHECK(!stat_path(unfinished_database_path(db)).has_value());
}

TEST(write_into_a_fresh_file) {
    TempDir dir;
    dir.write("a.py", "");
    const std::string db = dir.path() + "/p.gstore";
    const std::vector<WalkedFile> files = {walked(dir, "a.py")};
    CHECK(claim_and_write(db, file_graph("p", {"a.py"}), files).has_value());
    CHECK_EQ(stored_names(db),
             (std::vector<std::string>{"p", "p::a.py::__file__", "1:2:CONTAINS_FILE", "stamp a.py"}));
}

// An interrupt that asks to stop at its first check.
bool stop_at_once(void*) { return true; }

TEST(an_interrupted_write_leaves_the_old_database_and_no_build_file) {
    TempDir dir;
    dir.write("a.py", "");
    const std::string db = dir.path() + "/p.gstore";
    const std::vector<WalkedFile> files = {walked(dir, "a.py")};
    CHECK(claim_and_write(db, file_graph("p", {"a.py"}), files).has_value());
    // The interrupted second write fails with Interrupted and must leave the first database
    // exactly as it was.
    const auto stopped = claim_and_write(db, file_graph("p", {"b.py"}), files, Interrupt{stop_at_once, nullptr});
    CHECK(!stopped && stopped.error().kind == ErrorKind::Interrupted);
    CHECK_EQ(stored_names(db),
             (std::vector<std::string>{"p", "p::a.py::__file__", "1:2:CONTAINS_FILE", "stamp a.py"}));
    CHECK(!stat_path(unfinished_database_path(db)).has_value());
}

TEST(one_builder_per_database_at_a_time) {
    TempDir dir;
    const std::string db = dir.path() + "/p.gstore";
    // The build file path; the leftover written below as p.gstore.tmp lands at this same path.
    const std::string tmp = unfinished_database_path(db);
    {
        auto first = BuildFile::claim(db, "shop");
        CHECK(first.has_value());
        // A second claim, as from another process, while the first lives.
        auto second = BuildFile::claim(db, "shop");
        // The refusal names the project that was passed to claim.
        CHECK(!second && second.error().kind == ErrorKind::PipelineBusy);
        if (!second)
            CHECK_EQ(second.error().message(),
                     std::string("Pipeline busy \xe2\x80\x94 another index of project 'shop' is running"));
        CHECK(stat_path(tmp).has_value());  // the refused claim removed nothing
    }
    CHECK(!stat_path(tmp).has_value());  // dropped unpublished: removed
    // A killed run's leftover (nobody holds its lock) is replaced.
    dir.write("p.gstore.tmp", "leftover");
    {
        // A leftover that no live claim locks is taken over and truncated, hence size 0.
        auto claimed = BuildFile::claim(db, "shop");
        CHECK(claimed.has_value());
        const auto meta = stat_path(tmp);
        CHECK(meta.has_value() && meta->size == 0);
    }
    // A link planted at the build path is never followed.
    const std::string target = dir.write("target", "keep");
    // Points the build path at a 4-byte file. The claim must refuse with Other and leave the
    // target's contents alone.
    CHECK(::symlink(target.c_str(), tmp.c_str()) == 0);
    auto refused = BuildFile::claim(db, "shop");
    CHECK(!refused && refused.error().kind == ErrorKind::Other);
    const auto kept = stat_path(target);
    CHECK(kept.has_value() && kept->size == 4);
}

// A mkdtemp directory passes, while a symlink to it, a world-writable directory and a regular file
// each fail. Mode 0700 is restored before the last check so that only the file case can fail it.
TEST(private_directory_check) {
    TempDir dir;
    CHECK(check_private_directory(dir.path()).has_value());
    const std::string link = dir.path() + "/link";
    CHECK(::symlink(dir.path().c_str(), link.c_str()) == 0);
    CHECK(!check_private_directory(link).has_value());
    CHECK(::chmod(dir.path().c_str(), 0777) == 0);
    const auto open_to_all = check_private_directory(dir.path());
    CHECK(!open_to_all && open_to_all.error().message().find("other users may write") != std::string::npos);
    CHECK(::chmod(dir.path().c_str(), 0700) == 0);
    CHECK(!check_private_directory(dir.write("file", "")).has_value());
}

CHECK_MAIN
