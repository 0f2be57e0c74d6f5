// Filtered traversal benchmark: the default trace of a hub (depth 3, both
// directions, CALLS, HANDLES, TESTS_FILE, CO_CHANGED, 200 nodes shown) timed
// as the package runs it (open the store, walk), against the bare store work
// of the same visit: the same edge-list reads, the same edge records and the
// same node records read directly through the store in one pass, with no
// breadth-first bookkeeping, filtering or counting. Corpora: a copy of the
// CPython standard library and Django's source distribution, downloaded by
// pip into a temporary directory during the run.
//
//   bench_traverse [stdlib dir] [repetitions]
//   MIVORA_BENCH_PYTHON  python with pip for the download (default: python3)
//   MIVORA_BENCH_DJANGO  an unpacked Django source tree instead of the download
//   MIVORA_BENCH_ONLY    "stdlib" or "django": that corpus alone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_dir.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "extract/file_kind.h"
#include "bench_support.h"
#include "pipeline/index_pipeline.h"
#include "query/name_match.h"
#include "query/trace.h"
#include "query/traverse.h"
#include "store/graph_store.h"

namespace fs = std::filesystem;
using namespace mivora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultStdlib = "/root/.pyenv/versions/3.12.1/lib/python3.12";
struct Pair {
    double walk_ms;
    double bare_ms;
};

// Alternates the two so that drift hits both alike.
Pair measure(int repetitions, const std::function<void()>& walk, const std::function<void()>& bare) {
    walk();
    bare();
    std::vector<double> w, b;
    for (int i = 0; i < repetitions; ++i) {
        const auto t0 = Clock::now();
        walk();
        const auto t1 = Clock::now();
        bare();
        const auto t2 = Clock::now();
        w.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    return {median(w), median(b)};
}

// The store reads one traversal makes, in the order it makes them: for each
// node whose edges it walks, its edge lists (with the records of the
// followed edges, or keys only), and the records of the nodes it shows.
struct VisitPlan {
    std::string start;
    struct Lists {
        std::uint64_t id;
        bool outgoing_records;
        bool incoming_records;
    };
    std::vector<Lists> lists;
    std::vector<std::uint64_t> shown;  // after the start
};

// Derived from the traversal's answer and, past its budget, a plain
// breadth-first search over the keys (untimed), checked against its count.
VisitPlan plan_of(GraphStore& store, const std::string& start, const TraverseOptions& options,
                  const Traversal& walked) {
    VisitPlan plan{start, {}, {}};
    const auto followed = [&](std::string_view key) {
        const auto parts = parse_edge_key(key);
        return !parts || options.filter.types.test(static_cast<std::size_t>(parts->type));
    };
    // The budget runs out in the step (node, side) that reached the last
    // entry; that step reads records, the steps after it read keys only.
    const TraceEntry& last = walked.entries.back();
    const bool spent = options.limit != 0 && walked.entries.size() - 1 == options.limit;
    const std::uint64_t spent_at =
        last.edge ? (reached_forwards(last) ? last.edge->source_id : last.edge->target_id) : 0;
    bool records = true;
    std::unordered_map<std::uint64_t, std::uint32_t> depth_of;
    std::unordered_set<std::uint64_t> shown;
    std::deque<std::uint64_t> queue;
    for (const TraceEntry& entry : walked.entries) {
        depth_of.emplace(entry.node.id, entry.depth);
        shown.insert(entry.node.id);
        queue.push_back(entry.node.id);
        if (entry.edge) plan.shown.push_back(entry.node.id);
        if (entry.depth >= options.depth) continue;
        const bool outgoing_records = records;
        if (spent && entry.node.id == spent_at && reached_forwards(last)) records = false;
        const bool incoming_records = records;
        if (spent && entry.node.id == spent_at) records = false;
        plan.lists.push_back({entry.node.id, outgoing_records, incoming_records});
    }
    // Past the budget: every node within depth by followed edges, by keys.
    std::size_t counted = 0;
    std::vector<std::uint64_t> next;
    while (!queue.empty()) {
        const std::uint64_t id = queue.front();
        queue.pop_front();
        const std::uint32_t depth = depth_of[id];
        if (depth >= options.depth) continue;
        if (!shown.contains(id)) plan.lists.push_back({id, false, false});
        next.clear();
        const auto collect = [&](std::string_view key) {
            if (followed(key))
                if (const auto parts = parse_edge_key(key))
                    next.push_back(parts->source_id == id ? parts->target_id : parts->source_id);
            return false;
        };
        must(store.outgoing_edges_where(id, collect), "outgoing");
        must(store.incoming_edges_where(id, collect), "incoming");
        for (std::uint64_t n : next)
            if (depth_of.emplace(n, depth + 1).second) {
                ++counted;
                queue.push_back(n);
            }
    }
    if (counted != walked.more)
        die("the plan reaches " + std::to_string(counted) + " more nodes, the walk " + std::to_string(walked.more));
    return plan;
}

std::size_t replay(const std::string& db, const VisitPlan& plan, const EdgeTypeSet& types) {
    const auto followed = [&](std::string_view key) {
        const auto reader = EdgeKeyReader::of(key);
        const auto type = reader ? reader->type() : std::nullopt;
        return !type || types.test(static_cast<std::size_t>(*type));
    };
    const auto none = [](std::string_view) { return false; };
    auto store = must(open_store(db), "open_store");
    std::size_t read = must(store.get_node(plan.start), "get_node")->id;
    for (const VisitPlan::Lists& lists : plan.lists) {
        read += must(store.outgoing_edges_where(lists.id, lists.outgoing_records
                                                              ? std::function<bool(std::string_view)>(followed)
                                                              : std::function<bool(std::string_view)>(none)),
                     "outgoing")
                    .size();
        read += must(store.incoming_edges_where(lists.id, lists.incoming_records
                                                              ? std::function<bool(std::string_view)>(followed)
                                                              : std::function<bool(std::string_view)>(none)),
                     "incoming")
                    .size();
    }
    for (std::uint64_t id : plan.shown) read += must(store.get_node_by_id(id), "get_node_by_id")->id;
    return read;
}

struct Hub {
    std::string what;
    std::string qualified_name;
};

// The function or method with the most CALLS edges, and the __init__ with the
// most edges of any type.
std::vector<Hub> pick_hubs(const std::string& db) {
    auto store = must(open_store(db), "open_store");
    std::unordered_map<std::uint64_t, std::size_t> calls, all;
    must(store.visit_edges([&](const EdgeView& edge) {
             for (std::uint64_t id : {edge.source_id, edge.target_id}) {
                 ++all[id];
                 if (edge.edge_type == EdgeType::Calls) ++calls[id];
             }
         }),
         "visit_edges");
    std::string busiest, init;
    std::size_t busiest_calls = 0, init_edges = 0;
    must(store.visit_nodes([&](const NodeView& node) {
             if (node.label != NodeLabel::Function && node.label != NodeLabel::Method) return;
             if (calls[node.id] > busiest_calls) {
                 busiest_calls = calls[node.id];
                 busiest = node.qualified_name;
             }
             if (node.name == "__init__" && all[node.id] > init_edges) {
                 init_edges = all[node.id];
                 init = node.qualified_name;
             }
         }),
         "visit_nodes");
    return {{"most CALLS (" + std::to_string(busiest_calls) + ")", busiest},
            {"__init__ (" + std::to_string(init_edges) + " edges)", init}};
}

std::uint64_t left_out_total(const LeftOut& left_out) {
    std::uint64_t total = left_out.below_confidence;
    for (std::uint64_t n : left_out.by_type) total += n;
    return total;
}

void bench_corpus(const std::string& name, const fs::path& source, const std::vector<std::string>& named_hubs,
                  int reps) {
    BenchDir dir;
    const std::string repo = dir.path() + "/bench_traverse_" + name;
    const std::size_t copied = copy_sources(source, repo);
    const auto stats = must(index_repository(repo, IndexOptions{}), "index_repository");
    const std::string db = database_path_for_project(stats.project_name);
    std::printf("\n%s: %zu files, %llu nodes, %llu edges\n", name.c_str(), copied,
                static_cast<unsigned long long>(stats.node_count), static_cast<unsigned long long>(stats.edge_count));

    std::vector<Hub> hubs;
    {
        auto store = must(open_store(db), "open_store");
        for (const std::string& short_name : named_hubs) {
            auto resolved = must(resolve_node_name(store, short_name, stats.project_name), "resolve");
            if (resolved.outcome != NameOutcome::Found) die(short_name + " does not name one node");
            hubs.push_back({short_name, resolved.node->qualified_name});
        }
    }
    for (Hub& hub : pick_hubs(db)) hubs.push_back(std::move(hub));

    TraverseOptions options;  // the package's defaults
    options.filter.types = default_traversal_edges();
    options.limit = 200;
    std::size_t sink = 0;
    for (const Hub& hub : hubs) {
        const Traversal walked = must(traverse(db, hub.qualified_name, options), "traverse");
        VisitPlan plan;
        {
            auto store = must(open_store(db), "open_store");
            plan = plan_of(store, hub.qualified_name, options, walked);
        }
        const Pair p = measure(
            reps, [&] { sink += must(traverse(db, hub.qualified_name, options), "traverse").entries.size(); },
            [&] { sink += replay(db, plan, options.filter.types); });
        const double ratio = p.walk_ms / p.bare_ms;
        std::printf("  %-28s %7.3f ms  bare %7.3f ms  ratio %4.2f (target <= 1.2)%s  absolute %s 50 ms\n",
                    hub.what.c_str(), p.walk_ms, p.bare_ms, ratio, ratio <= 1.2 ? "" : " OVER",
                    p.walk_ms < 50 ? "<" : ">= (OVER)");
        std::printf("  %-28s %zu shown, %llu more, %llu edges left out, %zu lists read\n", "",
                    walked.entries.size() - 1, static_cast<unsigned long long>(walked.more),
                    static_cast<unsigned long long>(left_out_total(walked.left_out)), plan.lists.size());
        // For scale: the module's fan of the same node, every type, no budget.
        std::vector<double> fan_ms;
        std::size_t fan_size = 0;
        for (int i = 0; i < std::max(1, reps / 4); ++i) {
            const auto t0 = Clock::now();
            fan_size = must(trace_fan(db, hub.qualified_name, Direction::Both, 3), "trace_fan").size();
            fan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("  %-28s module trace_fan (every type, no budget): %.3f ms, %zu entries\n", "", median(fan_ms),
                    fan_size);
    }
    remove_database_file(db);
    if (sink == 0) die("nothing was read");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string stdlib = argc > 1 ? argv[1] : kDefaultStdlib;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 21;
    const char* only = std::getenv("MIVORA_BENCH_ONLY");
    const auto wanted = [only](std::string_view corpus) { return !only || corpus == only; };
    BenchDir downloads;
    if (wanted("stdlib")) bench_corpus("stdlib", stdlib, {}, reps);
    if (wanted("django")) bench_corpus("django", fetch_django(downloads.path()) / "django", {"get_object_or_404"}, reps);
    return 0;
}
