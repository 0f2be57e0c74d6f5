// The co-change pass: git log read, coupled file pairs scored, CO_CHANGED edges.
#include "enrich/git_history.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "enrich/child_process.h"

namespace mivora::git_history {
namespace {

// The line that opens each commit. git writes a path holding a control
// character in C-style quotes, whatever core.quotePath says, so no path
// line, quoted or not, can equal a line that begins with U+0001, while a
// plain word ("COMMIT") can be a file name.
const std::vector<std::string> kGitLogArgs = {"log", "--name-only", "--pretty=format:%x01COMMIT",
                                              "--since=1 year ago", "-n", "10000"};
constexpr std::string_view kCommitMarker = "\001COMMIT";
// git log over 10,000 commits of a large repository takes seconds even on a
// cold disk; a git still running after this long hangs (a lock, a network
// file system, a credential prompt), and the history is left out rather
// than the run held up.
constexpr std::chrono::seconds kGitTimeLimit{30};
// A larger commit (a reformat, a vendored import) says nothing about which
// files belong together.
constexpr std::size_t kMaxPathsPerCommit = 20;
constexpr std::uint32_t kMinCoChanges = 3;
// Far longer than any path git prints, even quoted: a longer line means the
// output is no log, and holding it would take memory without bound.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
constexpr double kMinCouplingScore = 0.3;

// git writes a path with unusual bytes in C-style quotes ("caf\303\251.py").
// Returns line itself when it is not quoted, else its decoding in scratch.
std::string_view unquote(std::string_view line, std::string& scratch) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return line;
    scratch.clear();
    const char* in = line.data() + 1;
    const char* const end = line.data() + line.size() - 1;
    while (in < end) {
        if (*in != '\\' || in + 1 == end) {
            scratch += *in++;
            continue;
        }
        const char escaped = in[1];
        if (escaped >= '0' && escaped <= '7' && end - in >= 4 && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            scratch += static_cast<char>(((escaped - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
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
            scratch += *in++;
            continue;
        }
        scratch += decoded;
        in += 2;
    }
    return scratch;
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
        if (const auto found = numbers_.find(path); found != numbers_.end()) return found->second;
        const auto added = numbers_.emplace(std::string(path), static_cast<std::uint32_t>(paths_.size())).first;
        paths_.push_back(added->first);  // map keys stay where they are
        file_counts_.push_back(0);
        return added->second;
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

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers_;
    std::vector<std::string_view> paths_;
    std::vector<std::uint32_t> file_counts_;
    std::unordered_map<std::uint64_t, std::uint32_t> pair_counts_;
};

// Reads the log as it streams: each marker line closes the paths listed
// before it. Output that is not valid UTF-8, or a line over kMaxLineBytes,
// spoils the whole history.
class LogReader {
public:
    explicit LogReader(CoChangeCounts& counts) : counts_(counts) {}

    void feed(std::string_view piece) {
        while (!spoiled_) {
            const std::size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                if (pending_.size() + piece.size() > kMaxLineBytes) spoiled_ = true;
                else pending_.append(piece);
                return;
            }
            if (pending_.empty()) {
                read_line(piece.substr(0, end));
            } else {
                pending_.append(piece.substr(0, end));
                read_line(pending_);
                pending_.clear();
            }
            piece.remove_prefix(end + 1);
        }
    }

    // The last line needs no line end. False when the history is spoiled.
    bool finish() {
        if (!spoiled_ && !pending_.empty()) read_line(pending_);
        pending_.clear();
        if (spoiled_) return false;
        counts_.add_commit(commit_);
        return true;
    }

private:
    void read_line(std::string_view line) {
        // A line is valid UTF-8 exactly when the whole output is, as '\n' is
        // no part of any other character.
        if (!valid_utf8(line)) {
            spoiled_ = true;
            return;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line == kCommitMarker) {
            counts_.add_commit(commit_);
            commit_.clear();
        } else if (!line.empty()) {
            commit_.push_back(counts_.number_of(unquote(line, scratch_)));
        }
    }

    CoChangeCounts& counts_;
    std::vector<std::uint32_t> commit_;
    std::string pending_;  // a line not yet ended
    std::string scratch_;
    bool spoiled_ = false;
};

std::string two_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

PassEnd run_within(CodeGraph& graph, const std::string& root_path, InterruptPoll& poll,
                   std::chrono::milliseconds time_limit) {
    CoChangeCounts counts;
    LogReader reader(counts);
    const auto ran = run_program("git", kGitLogArgs, root_path, time_limit, poll,
                                 [&](std::string_view piece) { reader.feed(piece); });
    if (ran && *ran == ProgramEnd::Interrupted) return PassEnd::Interrupted;
    if (!ran || *ran != ProgramEnd::Succeeded || !reader.finish()) return PassEnd::Finished;

    std::unordered_map<std::string_view, std::uint64_t> file_ids;
    for (const Node& node : graph.nodes()) {
        if (poll.stop()) return PassEnd::Interrupted;
        if (node.label == NodeLabel::File && node.file_path) file_ids[*node.file_path] = node.id;
    }

    struct Coupling {
        std::uint64_t source, target;
        std::uint32_t co_changes;
        double score;
    };
    std::vector<Coupling> kept;
    for (const auto& [pair, co_changes] : counts.pairs()) {
        if (poll.stop()) return PassEnd::Interrupted;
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
        if (poll.stop()) return PassEnd::Interrupted;
        Edge edge{coupling.source, coupling.target, EdgeType::CoChanged, std::nullopt, {}};
        edge.properties.set("co_changes", std::to_string(coupling.co_changes));
        edge.properties.set("coupling_score", two_decimals(coupling.score));
        graph.add_edge(std::move(edge));
    }
    return PassEnd::Finished;
}

PassEnd run(CodeGraph& graph, const std::string& root_path, InterruptPoll& poll) {
    return run_within(graph, root_path, poll, kGitTimeLimit);
}

}  // namespace mivora::git_history
