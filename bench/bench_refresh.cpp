// Refresh benchmark: after one file changed, an index run through an
// ExtractionCache warmed by the previous run, against a full index run of
// the same tree in the same process (the baseline). Two edits: a line added
// to a function's body (no definition changes), and a new function (node
// ids after it shift). After the runs, the refreshed database is compared
// byte for byte with a full index of the same tree. Each run starts a second
// after the last one, once that one's resources, let go of on other threads
// after it returned, are freed. Corpora: a copy of the
// CPython standard library and of Django's source distribution (downloaded
// by pip during the run). Prints medians, the ratio, the time per stage, and
// the peak memory of the process.
//
//   bench_refresh [stdlib dir] [repetitions]
//   MIVORA_BENCH_PYTHON  python with pip for the download (default: python3)
//   MIVORA_BENCH_DJANGO  an unpacked Django source tree instead of the download
//   MIVORA_BENCH_ONLY    "stdlib" or "django": that corpus alone
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.h"
#include "bench_support.h"
#include "core/fs.h"
#include "pipeline/extraction_cache.h"
#include "pipeline/index_pipeline.h"

namespace fs = std::filesystem;
using namespace mivora;

namespace {

constexpr const char* kDefaultStdlib = "/root/.pyenv/versions/3.12.1/lib/python3.12";

struct Run {
    double ms;
    IndexStats stats;
};

Run index_once(const std::string& root, const std::string& db, ExtractionCache* cache) {
    // A run lets go of the old database's blocks and of its graph on other
    // threads after it returns; a caller that edits between refreshes never
    // waits for that, so the next run starts once it is over.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    IndexPipeline pipeline;
    pipeline.cache = cache;
    const auto started = std::chrono::steady_clock::now();
    IndexStats stats = must(pipeline.run(root, db, IndexOptions{}), "index run");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return {ms, stats};
}

// The stage times of the run with the median time.
struct Summary {
    double median_ms;
    IndexStats::StageEnds stages;
    std::uint64_t parsed;
};

Summary summarise(std::vector<Run> runs) {
    std::ranges::sort(runs, {}, &Run::ms);
    const Run& middle = runs[runs.size() / 2];
    return {middle.ms, middle.stats.stage_ends, middle.stats.files_parsed};
}

void print_row(const char* what, const Summary& summary, double baseline_ms) {
    const auto& s = summary.stages;
    std::printf("  %-26s %8.0f ms  %5.2fx  parsed %6llu | walk %5llu extract %5llu calls %4llu enrich %5llu "
                "write %5llu\n",
                what, summary.median_ms, summary.median_ms / baseline_ms,
                static_cast<unsigned long long>(summary.parsed), static_cast<unsigned long long>(s.walk),
                static_cast<unsigned long long>(s.extract - s.walk),
                static_cast<unsigned long long>(s.calls - s.extract),
                static_cast<unsigned long long>(s.enrich - s.calls),
                static_cast<unsigned long long>(s.write - s.enrich));
}

// The file edited: the largest Python file of the middle of the walk, so that
// a new definition shifts the ids of about half the graph.
fs::path file_to_edit(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".py") files.push_back(entry.path());
    std::ranges::sort(files);
    if (files.empty()) die("no Python file in " + root.string());
    const std::size_t from = files.size() * 2 / 5, to = files.size() * 3 / 5;
    fs::path largest = files[from];
    for (std::size_t i = from; i <= to && i < files.size(); ++i)
        if (fs::file_size(files[i]) > fs::file_size(largest)) largest = files[i];
    return largest;
}

void append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::app);
    out << text;
    if (!out) die("cannot write " + file.string());
}

// Compared a block at a time: the databases are hundreds of megabytes.
bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    std::vector<char> left_block(1 << 20), right_block(1 << 20);
    while (left && right) {
        left.read(left_block.data(), static_cast<std::streamsize>(left_block.size()));
        right.read(right_block.data(), static_cast<std::streamsize>(right_block.size()));
        if (left.gcount() != right.gcount() ||
            !std::equal(left_block.begin(), left_block.begin() + left.gcount(), right_block.begin()))
            return false;
    }
    return !left && !right;
}

long peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void bench_corpus(const char* name, const fs::path& source, int repetitions) {
    BenchDir dir;
    const fs::path root = fs::path(dir.path()) / name;
    const std::size_t files = copy_sources(source, root);
    const std::string db = dir.path() + "/refresh.gstore";
    const fs::path edited = file_to_edit(root);
    std::printf("%s: %zu files, edited %s\n", name, files, fs::relative(edited, root).c_str());

    // Alternated, so that drift on a shared machine hits both alike.
    ExtractionCache cache;
    index_once(root, db, &cache);  // warms the cache and the page cache
    std::vector<Run> full, body, added;
    for (int i = 0; i < repetitions; ++i) {
        full.push_back(index_once(root, db, nullptr));
        // A comment line at the end: the file's bytes change, its definitions do not.
        append(edited, "# refreshed " + std::to_string(i) + "\n");
        body.push_back(index_once(root, db, &cache));
        append(edited, "\ndef refreshed_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
        added.push_back(index_once(root, db, &cache));
    }
    const long peak = peak_rss_mib();
    const std::string refreshed = dir.path() + "/refreshed.gstore";
    fs::rename(db, refreshed);
    index_once(root, db, nullptr);
    const bool identical = same_bytes(refreshed, db);

    const Summary baseline = summarise(full);
    print_row("full index (baseline)", baseline, baseline.median_ms);
    print_row("refresh, body edited", summarise(body), baseline.median_ms);
    print_row("refresh, function added", summarise(added), baseline.median_ms);
    std::printf("  refreshed database %s a full index of the same tree (%ju bytes)\n",
                identical ? "is byte-identical to" : "DIFFERS from", static_cast<std::uintmax_t>(fs::file_size(db)));
    std::printf("  peak resident size of the process so far (graph, cache, page of the runs): %ld MiB\n", peak);
    if (!identical) die("refresh differs from a full index");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string stdlib = argc > 1 ? argv[1] : kDefaultStdlib;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* only = std::getenv("MIVORA_BENCH_ONLY");
    const auto wanted = [&](const char* corpus) { return !only || std::string(only) == corpus; };
    if (wanted("stdlib")) bench_corpus("stdlib", stdlib, repetitions);
    if (wanted("django")) {
        BenchDir downloads;
        bench_corpus("django", fetch_django(downloads.path()), repetitions);
    }
}
