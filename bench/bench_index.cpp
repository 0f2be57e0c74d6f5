// Indexing benchmark: a copy of the CPython standard library, indexed in full
// and compared with a parse-only baseline measured in the same run (the same
// files read and parsed with the same grammars on the same number of threads,
// nothing built). Prints the figures, a stage breakdown and the peak memory.
// The copy is made a git repository with a few dozen small commits, so that
// every enrichment pass has work; the run without the passes is measured too.
//
// Then the same figures, with route counts, for a JavaScript corpus (the npm
// that ships with Node.js) and a TypeScript one, and what route matching
// costs on the standard library. See README.md for the corpora.
//
//   bench_index [stdlib dir] [repetitions]
//   MIVORA_BENCH_NPM=<npm dir> (default: found from `npm` on the PATH)
//   MIVORA_BENCH_TS=<dir> whose .ts files are the TypeScript corpus (left out without it)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>
#include <vector>

#include "bench_dir.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "core/utf8.h"
#include "enrich/enrich.h"
#include "enrich/git_history.h"
#include "enrich/routes.h"
#include "enrich/similarity.h"
#include "enrich/tests_pass.h"
#include "extract/extract.h"
#include "extract/route_patterns.h"
#include "extract/syntax_tree.h"
#include "pipeline/build_graph.h"
#include "pipeline/extract_all.h"
#include "pipeline/index_pipeline.h"
#include "walk/repository_walk.h"
#include "pipeline/write_index.h"
#include "store/graph_store.h"
#include "resolve/registry.h"

namespace fs = std::filesystem;
using namespace mivora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultStdlib = "/root/.pyenv/versions/3.12.1/lib/python3.12";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU seconds of the whole process (all threads): steadier than wall time
// when other work shares the machine.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak resident size of one index run on its own: run in a forked child
// (no threads are running at the fork), reported back through a pipe.
long index_peak_rss_kib(const std::string& root) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const auto result = index_repository(root, IndexOptions{});
        const long peak = result ? peak_rss_kib() : -1;
        const ssize_t written = ::write(fds[1], &peak, sizeof peak);
        ::_exit(written == sizeof peak ? 0 : 1);
    }
    ::close(fds[1]);
    long peak = -1;
    if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return peak;
}

// Copies the tree without site-packages (the walk skips it anyway) and the
// byte-code caches; links are copied as links.
std::size_t copy_tree(const fs::path& from, const fs::path& to) {
    std::size_t copied = 0;
    fs::create_directories(to);
    auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& src = it->path();
        const std::string name = src.filename().string();
        const fs::path dst = to / fs::relative(src, from);
        if (it->is_symlink()) {
            fs::copy_symlink(src, dst);
        } else if (it->is_directory()) {
            if (name == "site-packages" || name == "__pycache__") {
                it.disable_recursion_pending();
                continue;
            }
            fs::create_directory(dst);
        } else if (it->is_regular_file()) {
            fs::copy_file(src, dst);
            ++copied;
        }
    }
    return copied;
}

// Source files that are not UTF-8 fail an indexing run by design; the
// benchmark indexes the rest.
std::size_t remove_invalid_sources(const std::vector<WalkedFile>& files) {
    std::size_t removed = 0;
    for (const WalkedFile& file : files) {
        auto bytes = read_file_bytes(file.fs_path);
        if (bytes && !valid_utf8(*bytes)) {
            std::printf("  removing non-UTF-8 source %s\n", file.rel_path.c_str());
            ::unlink(file.fs_path.c_str());
            ++removed;
        }
    }
    return removed;
}

// Makes root a git repository: the whole tree in one commit (too large for
// the co-change pass to count), then kGroups groups of up to 20 files each
// changed together in kRounds commits, so that each group's files are
// coupled. Returns the number of commits.
int make_history(const std::string& root, const std::vector<WalkedFile>& files) {
    constexpr std::size_t kGroups = 12, kRounds = 3, kGroupSize = 20;
    const std::string git = "cd '" + root + "' && git -c user.name=b -c user.email=b@b ";
    auto sh = [](const std::string& command) {
        if (std::system(command.c_str()) != 0) std::printf("  failed: %s\n", command.c_str());
    };
    sh("cd '" + root + "' && git init -q");
    sh(git + "add -A && " + git + "commit -q -m tree");
    int commits = 1;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t group = 0; group < kGroups; ++group) {
            for (std::size_t i = 0; i < kGroupSize; ++i) {
                const std::size_t at = (group * kGroupSize + i) * 7 % files.size();
                if (FILE* f = std::fopen(files[at].fs_path.c_str(), "a")) {
                    std::fprintf(f, "# revision %zu\n", round);
                    std::fclose(f);
                }
            }
            sh(git + "commit -q -a -m change");
            ++commits;
        }
    }
    return commits;
}

// Resident set size now, from /proc/self/statm.
double rss_mb() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

struct Timing {
    double wall = 0, cpu = 0, rss = 0;  // rss: resident MB at the end of the stage
};

// Read and parse every file, build nothing: what extraction cannot go below.
Timing parse_only(const std::vector<WalkedFile>& files, std::size_t workers) {
    std::atomic<std::size_t> failures{0};
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    parallel_for(files.size(), workers, [&](std::size_t i) {
        auto text = read_file_utf8(files[i].fs_path);
        if (!text) {
            failures.fetch_add(1);
            return;
        }
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, language_spec(files[i].language).grammar);
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text->data(), static_cast<std::uint32_t>(text->size()));
        if (tree == nullptr) failures.fetch_add(1);
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    });
    const Timing elapsed{ms_since(start), cpu_ms() - cpu_start, rss_mb()};
    if (failures.load() != 0) std::printf("  parse-only: %zu files failed\n", failures.load());
    return elapsed;
}

struct Stages {
    Timing walk, extract, folders, definitions, routes, calls, release, tests_pass, routes_pass, similarity, git_history,
        write, stamps, drop;
    std::array<std::size_t, kEdgeTypeCount> edges_by_type{};
};

class Stopwatch {
public:
    Stopwatch() : wall_(Clock::now()), cpu_(cpu_ms()) {}
    Timing lap() {
        const Timing t{ms_since(wall_), cpu_ms() - cpu_, rss_mb()};
        wall_ = Clock::now();
        cpu_ = cpu_ms();
        return t;
    }

private:
    Clock::time_point wall_;
    double cpu_;
};

// The stages of one run, timed one by one (the same calls the pipeline makes).
Stages staged_run(const std::string& root, const std::string& db_path) {
    Stages t;
    Stopwatch watch;
    auto files = walk_repository(root, false);
    const std::string project = project_name_for_path(root);
    t.walk = watch.lap();

    // Extraction alone, for its cost over the parse-only baseline.
    {
        auto alone = extract_all(*files, project, default_worker_count());
        t.extract = watch.lap();
        if (!alone) {
            std::printf("  staged run: %s\n", alone.error().message().c_str());
            return t;
        }
    }
    watch.lap();

    // Then as the run does it: definitions added while later files parse.
    auto graph = std::make_unique<CodeGraph>(project, 1);
    add_project_files_and_folders(*graph, *files);
    t.folders = watch.lap();
    SymbolRegistry registry;
    auto extractions = extract_all(*files, project, default_worker_count(), {}, [&](std::size_t i, FileExtraction& e) {
        add_file_definitions(*graph, registry, (*files)[i], e.definitions);
    });
    t.definitions = watch.lap();
    apply_route_candidates(*graph, *files, *extractions);
    t.routes = watch.lap();
    (void)add_calls(*graph, registry, *files, std::move(*extractions), default_worker_count());
    t.calls = watch.lap();
    registry = SymbolRegistry{};
    t.release = watch.lap();

    // The passes one by one, in the order enrich_graph runs them.
    InterruptPoll never_stop(Interrupt{});
    tests_pass::run(*graph, never_stop);
    t.tests_pass = watch.lap();
    routes::run(*graph, never_stop);
    t.routes_pass = watch.lap();
    similarity::run(*graph, never_stop);
    t.similarity = watch.lap();
    git_history::run(*graph, root, never_stop);
    t.git_history = watch.lap();
    for (const Edge& edge : graph->edges()) ++t.edges_by_type[static_cast<std::size_t>(edge.edge_type)];

    remove_database_file(db_path);
    watch.lap();
    {
        // Opened as the pipeline opens its unfinished file.
        auto store = open_store_to_build(db_path);
        auto written = store ? store->write_graph(*graph, true) : Result<void>(std::unexpected(store.error()));
        t.write = watch.lap();
        if (written) written = store->write_file_stamps(project, file_stamps(*files));
        if (!written) std::printf("  staged run: %s\n", written.error().message().c_str());
    }
    t.stamps = watch.lap();
    graph.reset();
    t.drop = watch.lap();
    return t;
}

// ---- Routes and the web corpora -------------------------------------------

// Copies the regular files of a tree (those ending in `suffix`, if given); a
// directory named node_modules (which the walk skips) is copied under the
// name bundled_modules.
std::size_t copy_tree_renaming_modules(const fs::path& from, const fs::path& to, std::string_view suffix = {}) {
    std::size_t copied = 0;
    fs::create_directories(to);
    auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        fs::path rel;
        for (const fs::path& part : fs::relative(it->path(), from))
            rel /= part == "node_modules" ? fs::path("bundled_modules") : part;
        const fs::path dst = to / rel;
        if (it->is_symlink()) continue;  // npm's bin links point outside the copy
        if (it->is_directory()) fs::create_directory(dst);
        else if (it->is_regular_file() && it->path().native().ends_with(suffix)) {
            fs::copy_file(it->path(), dst);
            ++copied;
        }
    }
    return copied;
}

struct RuleCost {
    double ms = 0;  // one thread, the rules alone
    std::size_t decorators = 0, verb_calls = 0, candidates = 0;
};

// The route rules on every decorator and every dotted verb call of the files,
// timed apart from the parse and the walk that find them.
RuleCost route_rule_cost(const std::vector<WalkedFile>& files) {
    RuleCost cost;
    for (const WalkedFile& file : files) {
        auto text = read_file_utf8(file.fs_path);
        if (!text) continue;
        ParserHandle parser(ts_parser_new());
        ts_parser_set_language(parser.get(), language_spec(file.language).grammar);
        TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, text->data(), static_cast<std::uint32_t>(text->size())));
        if (!tree) continue;
        const std::string_view source = *text;
        const auto slice = [&](TSNode n) { return source.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)); };
        std::vector<std::string_view> decorators;
        std::vector<TSNode> calls;
        TreeCursor cursor(ts_tree_root_node(tree.get()));
        for (bool more = true; more;) {
            const TSNode node = cursor.node();
            const std::string_view kind = ts_node_type(node);
            if (kind == "decorator") decorators.push_back(slice(node));
            if (kind == "call" || kind == "call_expression") {
                TSNode callee = ts_node_child_by_field_name(node, "function", 8);
                if (ts_node_is_null(callee)) callee = ts_node_child(node, 0);
                const std::string_view expression = ts_node_is_null(callee) ? std::string_view{} : slice(callee);
                const std::size_t dot = expression.rfind('.');
                if (dot != std::string_view::npos && is_route_verb(expression.substr(dot + 1))) calls.push_back(node);
            }
            if (ts_tree_cursor_goto_first_child(cursor.get())) continue;
            while (!ts_tree_cursor_goto_next_sibling(cursor.get()))
                if (!ts_tree_cursor_goto_parent(cursor.get())) { more = false; break; }
        }
        const auto start = Clock::now();
        for (const std::string_view decorator : decorators)
            cost.candidates += multi_route(decorator).size() + (single_route(decorator) ? 1 : 0);
        for (const TSNode call : calls) cost.candidates += call_route(call, source) ? 1 : 0;
        cost.ms += ms_since(start);
        cost.decorators += decorators.size();
        cost.verb_calls += calls.size();
    }
    return cost;
}

struct RouteStages {
    double apply_ms = 0, pass_ms = 0;
    std::size_t handlers = 0, route_nodes = 0, handles_edges = 0;
};

// Candidates set on their handlers, then the routes pass, each timed, on a
// graph built as the run builds it.
RouteStages route_stages(const std::string& root, const std::vector<WalkedFile>& files) {
    RouteStages t;
    const std::string project = project_name_for_path(root);
    CodeGraph graph(project, 1);
    add_project_files_and_folders(graph, files);
    SymbolRegistry registry;
    auto extractions = extract_all(files, project, default_worker_count(), {}, [&](std::size_t i, FileExtraction& e) {
        add_file_definitions(graph, registry, files[i], e.definitions);
    });
    if (!extractions) return t;
    auto start = Clock::now();
    apply_route_candidates(graph, files, *extractions);
    t.apply_ms = ms_since(start);
    start = Clock::now();
    InterruptPoll never_stop(Interrupt{});
    routes::run(graph, never_stop);
    t.pass_ms = ms_since(start);
    for (const Node& node : graph.nodes()) {
        t.handlers += node.properties.find("route_path") != nullptr;
        t.route_nodes += node.label == NodeLabel::Route;
    }
    for (const Edge& edge : graph.edges()) t.handles_edges += edge.edge_type == EdgeType::Handles;
    return t;
}

void print_route_figures(const RuleCost& rules, const RouteStages& stages) {
    std::printf("routes          %zu Route nodes, %zu HANDLES edges, %zu declared handlers; %zu candidates from %zu decorators and %zu verb calls\n",
                stages.route_nodes, stages.handles_edges, stages.handlers, rules.candidates, rules.decorators,
                rules.verb_calls);
}

// Peak resident size of one index run (mode "--index-peak") or of the
// parse-only baseline ("--parse-peak") in a fresh process: this program run
// again. A forked child would count the pages it shares with a parent that
// has indexed other corpora before.
long fresh_peak_rss_kib(const char* mode, const std::string& root) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/proc/self/exe", "bench_index", mode, root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char text[64] = {};
    const ssize_t got = ::read(fds[0], text, sizeof text - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got > 0 ? std::atol(text) : -1;
}

// The child side of fresh_peak_rss_kib. The peak is the address space's
// high-water mark: getrusage keeps the maximum of the process from before the
// exec, which is the forking parent's size.
int print_peak(std::string_view mode, const std::string& root) {
    bool ok = false;
    if (mode == "--index-peak") {
        ok = index_repository(root, IndexOptions{}).has_value();
    } else if (auto files = walk_repository(root, false)) {
        parse_only(*files, default_worker_count());
        ok = true;
    }
    long peak = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
        std::fclose(status);
    }
    std::printf("%ld\n", ok ? peak : -1L);
    return ok ? 0 : 1;
}

// The best times of the repeated parse-only and index runs of one corpus.
struct BestTimes {
    double parse = 1e300, index = 1e300, parse_cpu = 1e300, index_cpu = 1e300;
    void add(const Timing& parse_run, const Timing& index_run) {
        parse = std::min(parse, parse_run.wall);
        index = std::min(index, index_run.wall);
        parse_cpu = std::min(parse_cpu, parse_run.cpu);
        index_cpu = std::min(index_cpu, index_run.cpu);
    }
};

// One repetition: the parse-only baseline, then the module's whole run. A
// failed run is reported, its database removed, and nullopt returned.
std::optional<IndexStats> parse_then_index(const std::vector<WalkedFile>& files, std::size_t workers,
                                           const std::string& root, const std::string& db_path, Timing& parse,
                                           Timing& index) {
    parse = parse_only(files, workers);
    Stopwatch watch;
    auto result = index_repository(root, IndexOptions{});
    index = watch.lap();
    if (result) return *result;
    std::printf("index failed: %s\n", result.error().message().c_str());
    remove_database_file(db_path);
    return std::nullopt;
}

// The figures printed for the standard library, for one more corpus.
void bench_corpus(const char* title, const std::string& root, int repetitions) {
    std::printf("\n== %s ==\n", title);
    auto walked = walk_repository(root, false);
    if (!walked) {
        std::printf("walk failed: %s\n", walked.error().message().c_str());
        return;
    }
    const std::size_t removed = remove_invalid_sources(*walked);
    walked = walk_repository(root, false);
    const std::vector<WalkedFile>& files = *walked;
    std::uint64_t source_bytes = 0;
    for (const WalkedFile& file : files) source_bytes += stat_path(file.fs_path).value_or(FileMeta{}).size;
    const std::size_t workers = default_worker_count();
    const std::string db_path = database_path_for_project(project_name_for_path(root));
    const long rss_index = fresh_peak_rss_kib("--index-peak", root);
    const long rss_parse = fresh_peak_rss_kib("--parse-peak", root);
    BestTimes best;
    IndexStats stats;
    for (int rep = 0; rep < repetitions; ++rep) {
        Timing parse, index;
        const auto result = parse_then_index(files, workers, root, db_path, parse, index);
        if (!result) return;
        stats = *result;
        std::printf("  run %d: parse-only %.0f ms (cpu %.0f), index %.0f ms (cpu %.0f): ratio %.2f (cpu %.2f)\n",
                    rep + 1, parse.wall, parse.cpu, index.wall, index.cpu, index.wall / parse.wall, index.cpu / parse.cpu);
        best.add(parse, index);
    }
    remove_database_file(db_path);
    std::printf("files           %zu (%zu non-UTF-8 removed), %.1f MB of source\n", files.size(), removed,
                static_cast<double>(source_bytes) / 1e6);
    std::printf("nodes           %llu\n", static_cast<unsigned long long>(stats.node_count));
    std::printf("edges           %llu\n", static_cast<unsigned long long>(stats.edge_count));
    std::printf("parse-only      %.0f ms (best of %d)\n", best.parse, repetitions);
    std::printf("index           %.0f ms (best of %d)\n", best.index, repetitions);
    std::printf("index / parse   %.2f best against best   (target <= 1.50)\n", best.index / best.parse);
    std::printf("cpu time        index %.0f ms, parse-only %.0f ms: %.2f\n", best.index_cpu, best.parse_cpu,
                best.index_cpu / best.parse_cpu);
    std::printf("peak memory     %.1f MB for one index run in a fresh process, %.2f x source bytes   (target <= 10);\n"
                "                parse-only alone %.1f MB, %.2f x source bytes\n",
                static_cast<double>(rss_index) / 1024.0,
                static_cast<double>(rss_index) * 1024.0 / static_cast<double>(source_bytes),
                static_cast<double>(rss_parse) / 1024.0,
                static_cast<double>(rss_parse) * 1024.0 / static_cast<double>(source_bytes));
    print_route_figures(route_rule_cost(files), route_stages(root, files));
}

std::string npm_directory() {
    if (const char* dir = std::getenv("MIVORA_BENCH_NPM")) return dir;
    // npm on the PATH is a link into <npm>/bin.
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "npm";
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        std::error_code error;
        const fs::path target = fs::canonical(candidate, error);
        if (!error) return target.parent_path().parent_path().string();
    }
    return {};
}

// Route matching measured against the standard-library run, then the two
// web corpora.
void bench_routes_and_web_corpora(const std::string& stdlib_root, const std::vector<WalkedFile>& stdlib_files,
                                  double index_wall_ms, double index_cpu_ms, int repetitions) {
    std::printf("\n== route matching on the standard library ==\n");
    RuleCost rules = route_rule_cost(stdlib_files);
    RouteStages stages = route_stages(stdlib_root, stdlib_files);
    for (int rep = 1; rep < repetitions; ++rep) {
        const RuleCost again = route_rule_cost(stdlib_files);
        const RouteStages more = route_stages(stdlib_root, stdlib_files);
        rules.ms = std::min(rules.ms, again.ms);
        stages.apply_ms = std::min(stages.apply_ms, more.apply_ms);
        stages.pass_ms = std::min(stages.pass_ms, more.pass_ms);
    }
    print_route_figures(rules, stages);
    const double total = rules.ms + stages.apply_ms + stages.pass_ms;
    std::printf("route cost      rules %.2f ms (one thread), candidates to properties %.2f ms, routes pass %.2f ms:\n"
                "                %.2f ms = %.2f %% of the index run's cpu time, %.2f %% of its wall time   (target < 2 %%)\n",
                rules.ms, stages.apply_ms, stages.pass_ms, total, 100.0 * total / index_cpu_ms,
                100.0 * total / index_wall_ms);

    BenchDir dir;
    const std::string npm = npm_directory();
    if (npm.empty() || !fs::is_directory(npm)) {
        std::printf("\nno npm found: set MIVORA_BENCH_NPM\n");
    } else {
        const std::string root = dir.path() + "/bench_npm_" + std::to_string(::getpid());
        const std::size_t copied = copy_tree_renaming_modules(npm, root);
        std::printf("\ncopied %zu files of %s\n", copied, npm.c_str());
        bench_corpus("JavaScript: npm with its bundled modules", root, repetitions);
    }
    const char* ts = std::getenv("MIVORA_BENCH_TS");
    if (ts == nullptr || !fs::is_directory(ts)) {
        std::printf("\nno TypeScript corpus: set MIVORA_BENCH_TS (see README.md)\n");
        return;
    }
    const std::string root = dir.path() + "/bench_ts_" + std::to_string(::getpid());
    const std::size_t copied = copy_tree_renaming_modules(ts, root, ".ts");
    std::printf("\ncopied %zu .ts files of %s\n", copied, ts);
    bench_corpus("TypeScript", root, repetitions);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]).ends_with("-peak")) return print_peak(argv[1], argv[2]);
    const std::string stdlib = argc > 1 ? argv[1] : kDefaultStdlib;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::size_t workers = default_worker_count();

    BenchDir dir;
    const std::string root = dir.path() + "/bench_stdlib_" + std::to_string(::getpid());
    std::printf("copying %s\n", stdlib.c_str());
    const std::size_t copied = copy_tree(stdlib, root);
    auto walked = walk_repository(root, false);
    if (!walked) {
        std::printf("walk failed: %s\n", walked.error().message().c_str());
        return 1;
    }
    const std::size_t removed = remove_invalid_sources(*walked);
    walked = walk_repository(root, false);
    const std::vector<WalkedFile>& files = *walked;
    std::uint64_t source_bytes = 0;
    for (const WalkedFile& file : files) source_bytes += stat_path(file.fs_path).value_or(FileMeta{}).size;
    std::printf("copied %zu files; %zu source files (%zu non-UTF-8 removed), %.1f MB of source, %zu threads\n",
                copied, files.size(), removed, static_cast<double>(source_bytes) / 1e6, workers);
    const auto history_start = Clock::now();
    const int commits = make_history(root, files);
    std::printf("git history of %d commits made in %.0f ms\n", commits, ms_since(history_start));

    const std::string project = project_name_for_path(root);
    const std::string db_path = database_path_for_project(project);
    const long rss_before = peak_rss_kib();
    const long rss_index = index_peak_rss_kib(root);

    // The stages first, while the process is fresh: resident sizes after
    // each stage then show where the memory goes.
    // Each stage's best over a few runs (other work on the machine inflates
    // single measurements); resident sizes are those of the first.
    Stages stages = staged_run(root, db_path);
    for (int rep = 1; rep < repetitions; ++rep) {
        const Stages again = staged_run(root, db_path);
        Timing* best[] = {&stages.walk,       &stages.extract,     &stages.folders,    &stages.definitions,
                          &stages.routes,     &stages.calls,       &stages.release,    &stages.tests_pass,
                          &stages.routes_pass, &stages.similarity, &stages.git_history, &stages.write,
                          &stages.stamps,     &stages.drop};
        const Timing* next[] = {&again.walk,       &again.extract,     &again.folders,    &again.definitions,
                                &again.routes,     &again.calls,       &again.release,    &again.tests_pass,
                                &again.routes_pass, &again.similarity, &again.git_history, &again.write,
                                &again.stamps,     &again.drop};
        for (std::size_t i = 0; i < std::size(best); ++i)
            if (next[i]->wall < best[i]->wall) *best[i] = Timing{next[i]->wall, next[i]->cpu, best[i]->rss};
    }

    BestTimes best;
    double best_bare = 1e300;
    std::vector<double> pair_ratios, bare_ratios;
    std::uint64_t database_bytes = 0;
    IndexStats stats;
    for (int rep = 0; rep < repetitions; ++rep) {
        Timing parse, index;
        const auto result = parse_then_index(files, workers, root, db_path, parse, index);
        if (!result) return 1;
        stats = *result;
        database_bytes = stat_path(db_path).value_or(FileMeta{}).size;
        // The same run with the enrichment passes switched off.
        const Timing bare = [&] {
            Stopwatch bare_watch;
            IndexPipeline pipeline;
            pipeline.enrich = false;
            auto bare_result = pipeline.run(root, db_path, IndexOptions{});
            if (!bare_result) std::printf("index without passes failed: %s\n", bare_result.error().message().c_str());
            return bare_watch.lap();
        }();
        std::printf("  run %d: parse-only %.0f ms (cpu %.0f), index %.0f ms (cpu %.0f): ratio %.2f (cpu %.2f); "
                    "without passes %.0f ms: ratio %.2f\n",
                    rep + 1, parse.wall, parse.cpu, index.wall, index.cpu, index.wall / parse.wall,
                    index.cpu / parse.cpu, bare.wall, bare.wall / parse.wall);
        bare_ratios.push_back(bare.wall / parse.wall);
        best_bare = std::min(best_bare, bare.wall);
        pair_ratios.push_back(index.wall / parse.wall);
        best.add(parse, index);
    }

    remove_database_file(db_path);

    std::printf("\nfiles           %zu\n", files.size());
    std::printf("nodes           %llu\n", static_cast<unsigned long long>(stats.node_count));
    std::printf("edges           %llu\n", static_cast<unsigned long long>(stats.edge_count));
    std::printf("parse-only      %.0f ms (best of %d)\n", best.parse, repetitions);
    std::printf("index           %.0f ms (best of %d)\n", best.index, repetitions);
    std::sort(pair_ratios.begin(), pair_ratios.end());
    std::sort(bare_ratios.begin(), bare_ratios.end());
    std::printf("index / parse   %.2f best against best, %.2f median of the runs   (target <= 2.50, every pass on)\n",
                best.index / best.parse, pair_ratios[pair_ratios.size() / 2]);
    std::printf("without passes  %.0f ms: %.2f best against best, %.2f median   (target <= 1.50)\n", best_bare,
                best_bare / best.parse, bare_ratios[bare_ratios.size() / 2]);
    std::printf("database        %.1f MB\n", static_cast<double>(database_bytes) / 1e6);
    std::printf("edges by type:");
    for (std::size_t type = 0; type < kEdgeTypeCount; ++type)
        if (stages.edges_by_type[type] != 0)
            std::printf(" %s %zu", std::string(edge_type_stored_name(static_cast<EdgeType>(type))).c_str(),
                        stages.edges_by_type[type]);
    std::printf("\n");
    std::printf("cpu time        index %.0f ms, parse-only %.0f ms: %.2f\n", best.index_cpu, best.parse_cpu,
                best.index_cpu / best.parse_cpu);
    std::printf("peak memory     %.1f MB for one index run (%.1f MB before it), %.2f x source bytes   (target <= 1536 MB)\n",
                static_cast<double>(rss_index) / 1024.0, static_cast<double>(rss_before) / 1024.0,
                static_cast<double>(rss_index) * 1024.0 / static_cast<double>(source_bytes));
    std::printf("stages, best of %d runs, wall (cpu) ms, resident MB after the stage:\n", repetitions);
    const std::pair<const char*, Timing> rows[] = {
        {"walk", stages.walk}, {"extract alone", stages.extract}, {"files+folders", stages.folders},
        {"extract+defs", stages.definitions}, {"routes", stages.routes}, {"calls", stages.calls},
        {"free registry", stages.release}, {"pass: tests", stages.tests_pass}, {"pass: routes", stages.routes_pass},
        {"pass: similarity", stages.similarity}, {"pass: git", stages.git_history}, {"write graph", stages.write},
        {"write stamps", stages.stamps}, {"free graph", stages.drop}};
    for (const auto& [name, t] : rows) std::printf("  %-16s %7.0f (%5.0f) %6.0f\n", name, t.wall, t.cpu, t.rss);
    bench_routes_and_web_corpora(root, files, best.index, best.index_cpu, repetitions);
    return 0;
}
