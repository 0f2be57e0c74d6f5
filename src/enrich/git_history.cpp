// The co-change pass: git log read, coupled file pairs scored, CO_CHANGED edges.
#include "enrich/git_history.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "enrich/child_process.h"

namespace mivora::git_history {
namespace {

const std::vector<std::string> kGitLogArgs = {"log", "--name-only", "--pretty=format:COMMIT", "--since=1 year ago",
                                              "-n", "10000"};
constexpr std::string_view kCommitMarker = "COMMIT";
// A larger commit (a reformat, a vendored import) says nothing about which
// files belong together.
constexpr std::size_t kMaxPathsPerCommit = 20;
constexpr std::uint32_t kMinCoChanges = 3;
constexpr double kMinCouplingScore = 0.3;

// git writes a path with unusual bytes in C-style quotes ("caf\303\251.py").
// The decoded path is never longer than the quoted one, so it is written
// over it in place.
std::string_view unquote_in_place(char* begin, std::size_t size) {
    if (size < 2 || begin[0] != '"' || begin[size - 1] != '"') return {begin, size};
    char* out = begin;
    const char* in = begin + 1;
    const char* const end = begin + size - 1;
    while (in < end) {
        if (*in != '\\' || in + 1 == end) {
            *out++ = *in++;
            continue;
        }
        const char escaped = in[1];
        if (escaped >= '0' && escaped <= '7' && end - in >= 4 && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>(((escaped - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
            continue;
        }
        char decoded = 0;
        switch (escaped) {
            case 'a': decoded = '\a'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'v': decoded = '\v'; break;
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            default: break;
        }
        if (decoded == 0) {  // not an escape git writes: kept as it stands
            *out++ = *in++;
            continue;
        }
        *out++ = decoded;
        in += 2;
    }
    return {begin, static_cast<std::size_t>(out - begin)};
}

// Commit and pair counts over the history, with paths numbered in order of
// first appearance.
class CoChangeCounts {
public:
    void add_commit(const std::vector<std::uint32_t>& commit) {
        if (commit.empty() || commit.size() > kMaxPathsPerCommit) return;
        for (const std::uint32_t path : commit) ++file_counts_[path];
        for (std::size_t i = 0; i < commit.size(); ++i)
            for (std::size_t j = i + 1; j < commit.size(); ++j) ++pair_counts_[pair_of(commit[i], commit[j])];
    }

    std::uint32_t number_of(std::string_view path) {
        const auto [found, added] = numbers_.try_emplace(path, static_cast<std::uint32_t>(paths_.size()));
        if (added) {
            paths_.push_back(path);
            file_counts_.push_back(0);
        }
        return found->second;
    }

    std::string_view path(std::uint32_t number) const { return paths_[number]; }
    std::uint32_t file_count(std::uint32_t number) const { return file_counts_[number]; }
    const std::unordered_map<std::uint64_t, std::uint32_t>& pairs() const { return pair_counts_; }

    static std::uint32_t first_of(std::uint64_t pair) { return static_cast<std::uint32_t>(pair >> 32); }
    static std::uint32_t second_of(std::uint64_t pair) { return static_cast<std::uint32_t>(pair); }

private:
    // The byte-smaller path first.
    std::uint64_t pair_of(std::uint32_t a, std::uint32_t b) const {
        if (paths_[b] < paths_[a]) std::swap(a, b);
        return (std::uint64_t{a} << 32) | b;
    }

    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    std::vector<std::string_view> paths_;
    std::vector<std::uint32_t> file_counts_;
    std::unordered_map<std::uint64_t, std::uint32_t> pair_counts_;
};

// Each "COMMIT" line closes the paths listed before it. The paths are views
// into log, whose quoted paths are decoded in place.
void count_log(std::string& log, CoChangeCounts& counts) {
    std::vector<std::uint32_t> commit;
    for (std::size_t begin = 0; begin < log.size();) {
        std::size_t end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + begin, end - begin);
        const std::size_t next = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line == kCommitMarker) {
            counts.add_commit(commit);
            commit.clear();
        } else if (!line.empty()) {
            char* at = log.data() + (line.data() - log.data());
            commit.push_back(counts.number_of(unquote_in_place(at, line.size())));
        }
        begin = next;
    }
    counts.add_commit(commit);
}

std::string two_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

void run(CodeGraph& graph, const std::string& root_path) {
    auto output = run_program("git", kGitLogArgs, root_path);
    if (!output || !output->succeeded || !valid_utf8(output->standard_output)) return;

    CoChangeCounts counts;
    count_log(output->standard_output, counts);

    std::unordered_map<std::string_view, std::uint64_t> file_ids;
    for (const Node& node : graph.nodes())
        if (node.label == NodeLabel::File && node.file_path) file_ids[*node.file_path] = node.id;

    struct Coupling {
        std::uint64_t source, target;
        std::uint32_t co_changes;
        double score;
    };
    std::vector<Coupling> kept;
    for (const auto& [pair, co_changes] : counts.pairs()) {
        if (co_changes < kMinCoChanges) continue;
        const std::uint32_t a = CoChangeCounts::first_of(pair), b = CoChangeCounts::second_of(pair);
        const std::uint32_t fewer = std::min(counts.file_count(a), counts.file_count(b));
        if (fewer == 0) continue;
        const double score = static_cast<double>(co_changes) / static_cast<double>(fewer);
        if (score < kMinCouplingScore) continue;
        const auto source = file_ids.find(counts.path(a));
        const auto target = file_ids.find(counts.path(b));
        if (source == file_ids.end() || target == file_ids.end()) continue;
        kept.push_back({source->second, target->second, co_changes, score});
    }

    for (const Coupling& coupling : kept) {
        Edge edge{coupling.source, coupling.target, EdgeType::CoChanged, std::nullopt, {}};
        edge.properties.set("co_changes", std::to_string(coupling.co_changes));
        edge.properties.set("coupling_score", two_decimals(coupling.score));
        graph.add_edge(std::move(edge));
    }
}

}  // namespace mivora::git_history
