// Query benchmark on the index of a copy of the CPython standard library.
// Every query is timed as the module runs it (open, query, JSON document) and
// compared with the bare work it needs, measured in the same run: the same
// SQLite scans and lookups through plain prepared statements on the same file,
// with no record decoding and no JSON (the source read for snippets; a plain
// readdir walk with one stat per file for change detection).
//
//   bench_queries [stdlib dir] [repetitions]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_dir.h"
#include "bench_support.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "python/documents.h"
#include "extract/file_kind.h"
#include "pipeline/changes.h"
#include "pipeline/index_pipeline.h"
#include "walk/repository_walk.h"
#include "query/architecture.h"
#include "query/search.h"
#include "query/source.h"
#include "query/trace.h"
#include "store/graph_store.h"

namespace fs = std::filesystem;
using namespace mivora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultStdlib = "/root/.pyenv/versions/3.12.1/lib/python3.12";
constexpr const char* kProject = "bench_queries_stdlib312";

// Medians in milliseconds of one measurement: `measure` fills both and `report` divides `query_ms`
// by `bare_ms` to get the ratio it prints.
struct Pair {
    double query_ms;
    double bare_ms;
};

// Alternates the two so that drift hits both alike.
Pair measure(int repetitions, const std::function<void()>& query, const std::function<void()>& bare) {
    // Each side runs once untimed first, so first-use costs such as opening the file and filling
    // caches stay out of the samples.
    query();
    bare();
    std::vector<double> q, b;
    for (int i = 0; i < repetitions; ++i) {
        // One clock read (t1) both ends the query and starts the bare work, so the two intervals
        // sit back to back within each repetition.
        auto t0 = Clock::now();
        query();
        auto t1 = Clock::now();
        bare();
        auto t2 = Clock::now();
        q.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    // Medians are reported, so one slow repetition on either side does not move the figure.
    return {median(q), median(b)};
}

// ---- bare SQLite work ------------------------------------------------------

struct Sqlite {
    // The handle is closed in the destructor, so a connection lives exactly as long as its
    // `Sqlite` object.
    sqlite3* db = nullptr;
    explicit Sqlite(const std::string& path) {
        // Opened read-only, so the bare work cannot change the index the queries read; a failed
        // open ends the program through `die`.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("sqlite3_open_v2");
    }
    ~Sqlite() { sqlite3_close(db); }
};

// A prepared statement owned for the object's lifetime and finalized in its destructor; `get`
// reuses it for any number of lookups.
struct Stmt {
    sqlite3_stmt* stmt = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(stmt); }

    // The value stored under key, or an empty view; valid until the next call.
    std::string_view get(std::string_view key) {
        // The reset comes before each new binding so that the statement can run again. It also
        // discards the previous row, which is why a view returned by `get` lasts only until the
        // next call.
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_ROW) return {};
        // The value is read as a blob whatever the column type, so TEXT values such as those of
        // `node_by_id` come back as their raw bytes.
        const void* data = sqlite3_column_blob(stmt, 0);
        return {static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))};
    }
};

// Scans a whole table in key order and returns the total bytes of keys and values; the sum goes
// into `sink`, so the work cannot be dropped as unused.
std::size_t bare_scan(sqlite3* db, const char* table) {
    Stmt scan(db, (std::string("SELECT key, value FROM ") + table + " ORDER BY key").c_str());
    std::size_t bytes = 0;
    while (sqlite3_step(scan.stmt) == SQLITE_ROW) {
        // Fetching both columns makes SQLite load each value before `sqlite3_column_bytes` reports
        // its size, as a reader that uses the rows would.
        sqlite3_column_text(scan.stmt, 0);
        sqlite3_column_blob(scan.stmt, 1);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(scan.stmt, 0) + sqlite3_column_bytes(scan.stmt, 1));
    }
    return bytes;
}

// Copies eight bytes in host byte order; callers must make sure eight bytes exist at `at`.
std::uint64_t le64(std::string_view bytes, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// The texts of an encoded key list (a count, then length-prefixed texts).
std::vector<std::string> key_list(std::string_view bytes) {
    // Example: a count of 2, then length 3 and "1:2", then length 3 and "5:6". Tracing it: at 8
    // the length is 3, the first key is bytes 16 to 18, and `at` moves to 19; the second key is
    // read the same way.
    std::vector<std::string> keys;
    if (bytes.size() < 8) return keys;
    const std::uint64_t count = le64(bytes, 0);
    std::size_t at = 8;
    // The loop stops after `count` keys, or earlier when fewer than eight bytes remain for a
    // length, so a short buffer yields the keys read so far.
    for (std::uint64_t i = 0; i < count && at + 8 <= bytes.size(); ++i) {
        const std::uint64_t len = le64(bytes, at);
        keys.emplace_back(bytes.substr(at + 8, len));
        at += 8 + len;
    }
    return keys;
}

// "source:target:TYPE" -> (source, target)
std::pair<std::uint64_t, std::uint64_t> key_ids(std::string_view key) {
    // Example: "12:34:CALLS" gives a = 2 and b = 5, so the result is (12, 34); any text after the
    // second colon is ignored.
    const std::size_t a = key.find(':');
    const std::size_t b = key.find(':', a + 1);
    return {std::strtoull(std::string(key.substr(0, a)).c_str(), nullptr, 10),
            std::strtoull(std::string(key.substr(a + 1, b - a - 1)).c_str(), nullptr, 10)};
}

// One read-only connection with five point lookups over the store's tables: node value by
// qualified name, qualified name by id, edge-key lists by source and by target, and edge value by
// key.
struct BareLookups {
    Sqlite sqlite;
    // Members are built in declaration order, so the connection exists before the statements are
    // prepared on it. They are destroyed in reverse, so every statement is finalized before the
    // connection closes.
    Stmt node, node_by_id, by_source, by_target, edge;
    explicit BareLookups(const std::string& path)
        : sqlite(path),
          node(sqlite.db, "SELECT value FROM nodes WHERE key = ?1"),
          node_by_id(sqlite.db, "SELECT value FROM node_by_id WHERE key = ?1"),
          by_source(sqlite.db, "SELECT value FROM edges_by_source WHERE key = ?1"),
          by_target(sqlite.db, "SELECT value FROM edges_by_target WHERE key = ?1"),
          edge(sqlite.db, "SELECT value FROM edges WHERE key = ?1") {}

    // The neighbours across the listed edges, each edge value fetched.
    std::vector<std::uint64_t> neighbours(Stmt& list, std::uint64_t id) {
        std::vector<std::uint64_t> out;
        // `key_list` consumes the view from `list.get` before any other call on `list`. Every
        // listed edge's value is fetched, so the bare side pays for that read; keys with no stored
        // edge are skipped.
        for (const std::string& key : key_list(list.get(std::to_string(id)))) {
            if (edge.get(key).empty()) continue;
            const auto [source, target] = key_ids(key);
            // When the edge leaves `id` the neighbour is its target, otherwise its source, so one
            // helper serves both the by-source and the by-target lists.
            out.push_back(source == id ? target : source);
        }
        return out;
    }
    bool fetch_by_id(std::uint64_t id) {
        // Goes from id to qualified name to node value, as a store fetch by id does; false when
        // either row is missing.
        const std::string qn(node_by_id.get(std::to_string(id)));
        return !qn.empty() && !node.get(qn).empty();
    }
};

// Breadth-first search in both directions up to `depth`, counting the start plus each reached node
// whose record exists. Example: at depth 1, a start with existing neighbours 5 and 7 yields 3.
// `main` requires this to equal the size of `trace_fan`.
std::size_t bare_fan(const std::string& db, const std::string& qn, std::uint32_t depth) {
    BareLookups s(db);
    const std::string_view start = s.node.get(qn);
    if (start.empty()) return 0;
    // The node id is taken from the first eight bytes of the encoded node value.
    const std::uint64_t start_id = le64(start, 0);
    std::unordered_set<std::uint64_t> visited{start_id};
    std::deque<std::pair<std::uint64_t, std::uint32_t>> queue{{start_id, 0}};
    std::size_t entries = 1;
    while (!queue.empty()) {
        const auto [id, d] = queue.front();
        queue.pop_front();
        // Nodes at the depth limit are counted when reached but never expanded.
        if (d >= depth) continue;
        auto next = s.neighbours(s.by_source, id);
        auto in = s.neighbours(s.by_target, id);
        next.insert(next.end(), in.begin(), in.end());
        for (std::uint64_t n : next) {
            // A node is marked visited before its record is checked, so one found missing is
            // neither counted nor tried again through another edge.
            if (!visited.insert(n).second || !s.fetch_by_id(n)) continue;
            ++entries;
            queue.push_back({n, d + 1});
        }
    }
    return entries;
}

// Breadth-first search over outgoing edges only. It returns the number of nodes on the first path
// found, both ends included, or 0 when either end is missing or no path exists within `max_depth`
// edges.
std::size_t bare_path(const std::string& db, const std::string& from, const std::string& to, std::uint32_t max_depth) {
    BareLookups s(db);
    const std::string_view from_value = s.node.get(from);
    if (from_value.empty()) return 0;
    const std::uint64_t from_id = le64(from_value, 0);
    const std::string_view to_value = s.node.get(to);
    if (to_value.empty()) return 0;
    const std::uint64_t to_id = le64(to_value, 0);
    struct Step {
        std::uint64_t id;
        std::size_t parent;
        std::uint32_t depth;
    };
    // `SIZE_MAX` marks the root's missing parent and ends the walk back along parents.
    std::vector<Step> steps{{from_id, SIZE_MAX, 0}};
    std::unordered_set<std::uint64_t> visited{from_id};
    // `steps` is both the queue and the record of parents: `head` advances while `push_back`
    // appends. `step` is copied on the next line because `push_back` may reallocate the vector.
    for (std::size_t head = 0; head < steps.size(); ++head) {
        const Step step = steps[head];
        if (step.depth >= max_depth) continue;
        for (std::uint64_t n : s.neighbours(s.by_source, step.id)) {
            if (n == to_id) {
                if (!s.fetch_by_id(n)) continue;
                std::size_t length = 1;
                // Example: from→a→to finds the target while expanding a (index 1). The loop counts
                // index 1, then index 0, so length is 1 + 2 = 3 nodes for two edges.
                for (std::size_t i = head; i != SIZE_MAX; i = steps[i].parent) ++length;
                return length;
            }
            // Nodes that would sit at `max_depth` are not queued, since they could never be
            // expanded. The target check comes first, so the target can still be found at that
            // depth.
            if (visited.contains(n) || step.depth + 1 >= max_depth) continue;
            visited.insert(n);
            if (s.fetch_by_id(n)) steps.push_back({n, head, step.depth + 1});
        }
    }
    return 0;
}

// The least a snippet needs: one node lookup and a read of the whole source file. The returned
// byte sum feeds `sink`.
std::size_t bare_snippet(const std::string& db, const std::string& qn, const std::string& file) {
    Sqlite sqlite(db);
    Stmt node(sqlite.db, "SELECT value FROM nodes WHERE key = ?1");
    const std::size_t found = node.get(qn).size();
    auto text = read_file_bytes(file);
    return found + (text ? text->size() : 0);
}

// A plain recursive readdir walk with one stat per regular file (or none).
std::size_t bare_walk(const std::string& dir, bool stat_files = true) {
    std::size_t files = 0;
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        DIR* handle = ::opendir(current.c_str());
        if (!handle) continue;
        while (const dirent* entry = ::readdir(handle)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            std::string path = current + "/" + entry->d_name;
            if (entry->d_type == DT_DIR) {
                pending.push_back(std::move(path));
            } else if (entry->d_type == DT_REG) {
                struct stat st {};
                // With `stat_files` false, files are counted without a stat; `main` uses this to
                // time readdir alone.
                if (!stat_files || ::stat(path.c_str(), &st) == 0) ++files;
            }
        }
        ::closedir(handle);
    }
    return files;
}

// ---- picking the traced functions ----------------------------------------

struct Picks {
    std::string hub;                    // most CALLS edges among functions
    std::string path_from, path_to;     // shortest outgoing path of exactly five edges
    std::string snippet;                // a function of some size
    std::string init;                   // an __init__ method: thousands of SIMILAR_TO edges
};

// Loads the whole graph once to choose the traced names. Ties keep the first node in store order,
// because every choice needs a strictly better or first match. Ends the program if any pick is
// missing.
Picks pick_functions(const std::string& db) {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    {
        // The store lives only in this block, so it is released before `trace_path` below opens
        // the database again.
        auto store = must(open_store(db), "open_store");
        nodes = must(store.all_nodes(), "all_nodes");
        edges = must(store.all_edges(), "all_edges");
    }
    // Both ends of every CALLS edge are counted, so a function's hub score is its in-degree plus
    // its out-degree. `calls_out` keeps only forward targets, for the distance search.
    std::unordered_map<std::uint64_t, std::size_t> calls;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> calls_out;
    for (const Edge& e : edges) {
        if (e.edge_type != EdgeType::Calls) continue;
        calls_out[e.source_id].push_back(e.target_id);
        ++calls[e.source_id];
        ++calls[e.target_id];
    }
    std::unordered_map<std::uint64_t, const Node*> by_id;
    // Pointers into `nodes` stay valid because the vector is not changed after this point.
    for (const Node& n : nodes) by_id[n.id] = &n;

    Picks picks;
    std::size_t best = 0;
    for (const Node& n : nodes) {
        if (n.label != NodeLabel::Function) continue;
        if (calls[n.id] > best) best = calls[n.id], picks.hub = n.qualified_name;
        if (picks.snippet.empty() && n.line_end >= n.line_start + 20) picks.snippet = n.qualified_name;
    }
    for (const Node& n : nodes) {
        if (n.label == NodeLabel::Method && n.name == "__init__") {
            picks.init = n.qualified_name;
            break;
        }
    }
    // Five calls apart: the first function (in store order) with a function at
    // CALLS distance five whose shortest path over all edges is that same chain.
    for (const Node& n : nodes) {
        if (n.label != NodeLabel::Function || !picks.path_to.empty()) continue;
        std::unordered_map<std::uint64_t, int> dist{{n.id, 0}};
        std::deque<std::uint64_t> queue{n.id};
        // The `break` below leaves only the inner `for`; this condition ends the `while`. The
        // check at the top of the outer loop then skips every remaining node.
        while (!queue.empty() && picks.path_to.empty()) {
            const std::uint64_t id = queue.front();
            queue.pop_front();
            // Nodes at CALLS distance five are not expanded, so the search never goes past five
            // edges.
            if (dist[id] == 5) continue;
            for (std::uint64_t t : calls_out[id]) {
                if (dist.contains(t)) continue;
                dist[t] = dist[id] + 1;
                queue.push_back(t);
                const auto it = by_id.find(t);
                // Only a Function at distance exactly five is tried. `trace_path` must return six
                // entries whose edges after the first are all CALLS, so the shortest path over all
                // edge types is that same call chain.
                if (dist[t] != 5 || it == by_id.end() || it->second->label != NodeLabel::Function) continue;
                auto path = trace_path(db, n.qualified_name, it->second->qualified_name, 5);
                if (path && path->size() == 6 &&
                    std::all_of(path->begin() + 1, path->end(),
                                [](const TraceEntry& e) { return e.edge->edge_type == EdgeType::Calls; })) {
                    picks.path_from = n.qualified_name;
                    picks.path_to = it->second->qualified_name;
                    break;
                }
            }
        }
    }
    if (picks.hub.empty() || picks.path_to.empty() || picks.snippet.empty() || picks.init.empty())
        die("no suitable functions");
    return picks;
}

// The first limit nodes in key order with an edge of the type (by the type
// in the keys of their edge lists, no edge read).
std::size_t bare_related(const std::string& db, std::string_view type, std::size_t limit) {
    BareLookups s(db);
    Stmt scan(s.sqlite.db, "SELECT key, value FROM nodes ORDER BY key");
    const std::string suffix = ":" + std::string(type);
    auto has_type = [&](Stmt& list, std::uint64_t id) {
        for (const std::string& key : key_list(list.get(std::to_string(id))))
            if (key.ends_with(suffix)) return true;
        return false;
    };
    std::size_t found = 0;
    while (found < limit && sqlite3_step(scan.stmt) == SQLITE_ROW) {
        const std::string_view value(static_cast<const char*>(sqlite3_column_blob(scan.stmt, 1)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(scan.stmt, 1)));
        // The node id is read from the first eight bytes of the node value, as in `bare_fan`.
        const std::uint64_t id = le64(value, 0);
        if (has_type(s.by_source, id) || has_type(s.by_target, id)) ++found;
    }
    return found;
}

// The ratio is query time over bare time; a ratio above `target` is flagged OVER, and the run
// continues.
void report(const char* what, const Pair& p, double target) {
    const double ratio = p.query_ms / p.bare_ms;
    std::printf("%-34s %9.3f ms  bare %9.3f ms  ratio %5.2f  (target <= %.1f)%s\n", what, p.query_ms, p.bare_ms,
                ratio, target, ratio <= target ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string stdlib = argc > 1 ? argv[1] : kDefaultStdlib;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 21;

    BenchDir dir;
    const std::string repo = dir.path() + "/" + kProject;
    // Queries and change detection run on a fresh copy of the corpus. The database path is then
    // derived from the project name the indexing run reports.
    const std::size_t copied = copy_sources(stdlib, repo);
    const auto stats = must(index_repository(repo, IndexOptions{}), "index_repository");
    const std::string db = database_path_for_project(stats.project_name);
    std::printf("indexed %zu files: %llu nodes, %llu edges\n", copied,
                static_cast<unsigned long long>(stats.node_count), static_cast<unsigned long long>(stats.edge_count));

    const Picks picks = pick_functions(db);
    std::printf("fan from %s\npath %s -> %s\nsnippet %s\n\n", picks.hub.c_str(), picks.path_from.c_str(),
                picks.path_to.c_str(), picks.snippet.c_str());

    // Every result size adds to `sink`, and the exit status is 1 when it stays zero, so no timed
    // work can be discarded as unused.
    std::size_t sink = 0;
    // The query side unwraps the result and renders it to a JSON document, so its time includes
    // building the document the module returns.
    auto doc = [&](auto&& result, const char* what) { sink += document(must(std::move(result), what)).size(); };

    SearchQuery empty;
    report("search_nodes (empty query)",
           measure(reps, [&] { doc(search_nodes(db, empty), "search"); },
                   [&] { Sqlite s(db); sink += bare_scan(s.db, "nodes"); }),
           2.0);

    SearchQuery patterned;
    patterned.name_pattern = "^_?[a-z]+_(get|set)_[a-z_]+$";
    report("search_nodes (name_pattern)",
           measure(reps, [&] { doc(search_nodes(db, patterned), "search"); },
                   [&] { Sqlite s(db); sink += bare_scan(s.db, "nodes"); }),
           2.0);

    const std::size_t fan_size = must(trace_fan(db, picks.hub, Direction::Both, 3), "fan").size();
    // The fan sizes must agree before timing, so both sides are known to visit the same entries.
    if (fan_size != bare_fan(db, picks.hub, 3)) die("fan sizes differ");
    std::printf("(fan: %zu entries)\n", fan_size);
    report("trace_fan (both, depth 3)",
           measure(reps, [&] { doc(trace_fan(db, picks.hub, Direction::Both, 3), "fan"); },
                   [&] { sink += bare_fan(db, picks.hub, 3); }),
           2.0);

    // Across the enrichment edges: an __init__ method is linked to every
    // other __init__ in another file.
    for (const std::uint32_t depth : {1u, 2u}) {
        const std::size_t init_fan = must(trace_fan(db, picks.init, Direction::Both, depth), "fan").size();
        if (init_fan != bare_fan(db, picks.init, depth)) die("__init__ fan sizes differ");
        std::printf("(fan from %s at depth %u: %zu entries)\n", picks.init.c_str(), depth, init_fan);
        const std::string what = "trace_fan (__init__, both, depth " + std::to_string(depth) + ")";
        // Depth 2 runs a quarter of the repetitions, at least three: with the default 21, depth 1
        // runs 21 times and depth 2 runs 5 times.
        report(what.c_str(),
               measure(std::max(3, reps / (depth == 1 ? 1 : 4)),
                       [&] { doc(trace_fan(db, picks.init, Direction::Both, depth), "fan"); },
                       [&] { sink += bare_fan(db, picks.init, depth); }),
               2.0);
    }

    SearchQuery related;
    related.relationship = relationship_from_name("TESTS_FILE");
    const std::size_t related_found = must(search_nodes(db, related), "search").size();
    // The bare side stops at fifty nodes, and the run ends unless `search_nodes` returns that same
    // count.
    if (related_found != bare_related(db, "TESTS_FILE", 50)) die("related search sizes differ");
    report("search_nodes (relationship)",
           measure(reps, [&] { doc(search_nodes(db, related), "search"); },
                   [&] { sink += bare_related(db, "TESTS_FILE", 50); }),
           2.0);

    const std::size_t path_size = must(trace_path(db, picks.path_from, picks.path_to, 5), "path").size();
    // Six entries means six nodes joined by five edges; both sides must agree before timing.
    if (path_size != 6 || bare_path(db, picks.path_from, picks.path_to, 5) != 6) die("path is not five edges");
    report("trace_path (five calls)",
           measure(reps, [&] { doc(trace_path(db, picks.path_from, picks.path_to, 5), "path"); },
                   [&] { sink += bare_path(db, picks.path_from, picks.path_to, 5); }),
           2.0);

    report("get_architecture",
           measure(reps, [&] { doc(get_architecture(db, kProject), "architecture"); },
                   [&] { Sqlite s(db); sink += bare_scan(s.db, "nodes") + bare_scan(s.db, "edges"); }),
           2.0);

    std::string snippet_file;
    {
        auto store = must(open_store(db), "open_store");
        // The snippet node's `file_path` is read as a path relative to the copied tree, so the
        // bare side reads the same file.
        snippet_file = repo + "/" + *must(store.get_node(picks.snippet), "get_node")->file_path;
    }
    report("get_snippet",
           measure(reps * 10, [&] { doc(get_snippet(db, picks.snippet, repo, 3), "snippet"); },
                   [&] { sink += bare_snippet(db, picks.snippet, snippet_file); }),
           2.0);

    // The unchanged tree must report no changes first; otherwise the query would do more work than
    // the bare walk.
    if (!must(detect_changes(db, repo), "detect_changes").empty()) die("the copy changed under the index");
    report("detect_changes (unchanged tree)",
           measure(reps, [&] { doc(detect_changes(db, repo), "changes"); }, [&] { sink += bare_walk(repo); }), 1.5);

    // Where the scans spend their time: the store's full reads against the
    // bare scans above.
    {
        std::vector<double> open_ms, nodes_ms, edges_ms, drop_ms;
        for (int i = 0; i < reps; ++i) {
            auto t0 = Clock::now();
            auto store = must(open_store(db), "open_store");
            auto t1 = Clock::now();
            auto nodes = must(store.all_nodes(), "all_nodes");
            auto t2 = Clock::now();
            auto edges = must(store.all_edges(), "all_edges");
            auto t3 = Clock::now();
            sink += nodes.size() + edges.size();
            // Assigning empty vectors frees the decoded records, so t3 to t4 times their release
            // on its own.
            nodes = {};
            edges = {};
            auto t4 = Clock::now();
            open_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            nodes_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            edges_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
            drop_ms.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
        }
        std::printf("  store stages: open_store %.3f ms, all_nodes %.3f ms, all_edges %.3f ms, freeing both %.3f ms\n",
                    median(open_ms), median(nodes_ms), median(edges_ms), median(drop_ms));
        // The in-place scans the queries use.
        std::vector<double> visit_nodes_ms, visit_edges_ms;
        for (int i = 0; i < reps; ++i) {
            // Opening is outside the timed span, so only the two in-place visits are measured.
            auto store = must(open_store(db), "open_store");
            auto t0 = Clock::now();
            must(store.visit_nodes([&](const NodeView& node) { sink += node.id != 0; }), "visit_nodes");
            auto t1 = Clock::now();
            must(store.visit_edges([&](const EdgeView& edge) { sink += edge.source_id != 0; }), "visit_edges");
            auto t2 = Clock::now();
            visit_nodes_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            visit_edges_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::printf("  in-place scans: visit_nodes %.3f ms, visit_edges %.3f ms\n", median(visit_nodes_ms),
                    median(visit_edges_ms));
    }

    // Where detect_changes spends its time.
    {
        std::vector<double> readdir_ms, walk_ms, stat_ms, stamps_ms;
        for (int i = 0; i < reps; ++i) {
            auto tr = Clock::now();
            // Times the walk without stats, for comparison with `walk_repository`.
            sink += bare_walk(repo, false);
            readdir_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - tr).count());
            auto t0 = Clock::now();
            auto walked = must(walk_repository(repo, false), "walk");
            auto t1 = Clock::now();
            // One `stat_path` per walked file, timed apart from the walk itself.
            for (const WalkedFile& f : walked) sink += stat_path(f.fs_path) ? 1 : 0;
            auto t2 = Clock::now();
            {
                auto store = must(open_store(db), "open_store");
                sink += must(store.project_file_stamps(kProject), "stamps").size();
            }
            auto t3 = Clock::now();
            walk_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            stat_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            stamps_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        }
        std::printf("  detect_changes stages: walk %.3f ms (bare readdir alone %.3f ms), stat %.3f ms, "
                    "open + stamps %.3f ms\n",
                    median(walk_ms), median(readdir_ms), median(stat_ms), median(stamps_ms));
    }

    // Only the index database is removed here.
    remove_database_file(db);
    return sink == 0 ? 1 : 0;
}
