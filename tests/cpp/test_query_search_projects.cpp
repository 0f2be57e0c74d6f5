// Node search over several project databases: the merge in ranked search
// order (ties in list order), the limit over all of them, the project of each
// database, failures set aside, and an interrupt.
#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "temp_dir.h"
#include "query/search_projects.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// A project database whose Project node is project, holding functions
// named so (their qualified names project::f.py::name).
std::string write_project(const TempDir& dir, const std::string& file, const std::string& project,
                          const std::vector<std::string>& functions) {
    CodeGraph g(project, 1);
    g.add_node(NodeLabel::Project, project, project, std::nullopt, 0, 0);
    for (const std::string& name : functions)
        g.add_node(NodeLabel::Function, name, project + "::f.py::" + name, std::string("f.py"), 1, 2);
    const std::string db = (dir.path / file).string();
    auto store = open_store(db);
    CHECK(store.has_value());
    CHECK(store->write_graph(g).has_value());
    return db;
}

std::vector<std::string> hits_of(const Result<ProjectSearch>& found) {
    std::vector<std::string> hits;
    if (!found) return {"<error>"};
    for (const ProjectHit& hit : found->hits)
        hits.push_back(std::to_string(hit.database) + " " + hit.node.qualified_name);
    return hits;
}

SearchQuery query_for(std::string text, std::uint32_t limit) {
    SearchQuery query;
    query.query = std::move(text);
    query.label = NodeLabel::Function;
    query.limit = limit;
    return query;
}

bool stop_at_once(void*) { return true; }

}  // namespace

TEST(answers_merge_in_ranked_order_with_ties_in_list_order) {
    TempDir dir;
    // "a::b" is a project whose name holds the separator; "a" sorts before it.
    const std::vector<std::string> dbs = {
        write_project(dir, "b.gstore", "b", {"save", "load"}),
        write_project(dir, "ab.gstore", "a::b", {"save"}),
        write_project(dir, "a.gstore", "a", {"save_all", "zsave"}),
        write_project(dir, "b2.gstore", "b", {"save"}),  // the same qualified name as in the first
    };
    // The name itself first, then names that start with it, then the rest;
    // each in qualified-name order.
    auto found = search_projects(dbs, query_for("save", 50), 3);
    CHECK_EQ(hits_of(found), (std::vector<std::string>{"1 a::b::f.py::save", "0 b::f.py::save", "3 b::f.py::save",
                                                       "2 a::f.py::save_all", "2 a::f.py::zsave"}));
    CHECK_EQ(found->projects, (std::vector<std::string>{"b", "a::b", "a", "b"}));
    CHECK(found->failures.empty());

    // The limit keeps the first of all answers, not of each.
    CHECK_EQ(hits_of(search_projects(dbs, query_for("save", 2), 1)),
             (std::vector<std::string>{"1 a::b::f.py::save", "0 b::f.py::save"}));
    // An empty text ranks nothing: qualified-name order.
    CHECK_EQ(hits_of(search_projects(dbs, query_for("", 3), 2)),
             (std::vector<std::string>{"1 a::b::f.py::save", "2 a::f.py::save_all", "2 a::f.py::zsave"}));
    CHECK_EQ(hits_of(search_projects(dbs, query_for("save", 0), 2)), std::vector<std::string>{});
}

TEST(databases_that_cannot_be_searched_are_set_aside) {
    TempDir dir;
    const std::string good = write_project(dir, "good.gstore", "good", {"save"});
    const std::string held = write_project(dir, "held.gstore", "held", {"save"});
    const std::string missing = (dir.path / "missing.gstore").string();
    auto holder = open_store(held);  // held by another reader
    CHECK(holder.has_value());
    auto found = search_projects({missing, held, good}, query_for("save", 50), 2);
    CHECK_EQ(hits_of(found), std::vector<std::string>{"2 good::f.py::save"});
    CHECK_EQ(found->failures.size(), std::size_t{2});
    CHECK_EQ(found->failures[0].database, std::size_t{0});
    CHECK_EQ(found->failures[0].error.message(), "no database at " + missing);
    CHECK_EQ(found->failures[1].database, std::size_t{1});
    CHECK(!std::filesystem::exists(missing));  // opened, never created
    CHECK_EQ(found->projects[1], std::string());
}

TEST(an_interrupt_ends_the_search) {
    TempDir dir;
    const std::string db = write_project(dir, "p.gstore", "p", {"save"});
    auto found = search_projects({db, db}, query_for("", 50), 2, Interrupt{stop_at_once, nullptr});
    CHECK(!found.has_value() && found.error().kind == ErrorKind::Interrupted);
}

CHECK_MAIN
