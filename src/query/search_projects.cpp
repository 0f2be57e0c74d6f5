// Node search over several project databases: the searches on worker
// threads, the project of each database, and the merge in search order.
#include "query/search_projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "core/parallel_watched.h"
#include "core/utf8.h"
#include "query/search_ranked.h"
#include "store/graph_store.h"

namespace mivora {
namespace {

// What one database answered: its hits, its project, or its failure.
struct DatabaseAnswer {
    std::vector<Node> nodes;
    std::string project;
    std::optional<CoreError> failure;
};

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every qualified name begins with the project's name: the Project node is
// the shortest prefix of qualified_name, ended by "::" or by the name's end,
// that names a Project node (a project's name may itself hold "::").
Result<std::string> project_of(GraphStore& store, std::string_view qualified_name) {
    for (std::size_t end = qualified_name.find("::");; end = qualified_name.find("::", end + 2)) {
        const std::string_view prefix = qualified_name.substr(0, end);
        auto node = store.get_node(prefix);
        if (!node) return std::unexpected(std::move(node.error()));
        if (*node && (*node)->label == NodeLabel::Project) return std::string(prefix);
        if (end == std::string_view::npos) return std::string();
    }
}

bool stop_flag_raised(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

DatabaseAnswer search_one(const std::string& db_path, const SearchQuery& query, std::atomic<bool>& stopping) {
    DatabaseAnswer answer;
    if (!is_regular_file(db_path)) {
        answer.failure = CoreError::other("no database at " + db_path);
        return answer;
    }
    auto store = open_store(db_path);
    if (!store) {
        answer.failure = std::move(store.error());
        return answer;
    }
    // The workers never ask the caller's interrupt: the calling thread does,
    // and raises stopping for them.
    auto nodes = search_nodes_ranked(*store, query, Interrupt{stop_flag_raised, &stopping});
    if (!nodes) {
        answer.failure = std::move(nodes.error());
        return answer;
    }
    if (!nodes->empty()) {
        auto project = project_of(*store, nodes->front().qualified_name);
        if (!project) {
            answer.failure = std::move(project.error());
            return answer;
        }
        answer.project = std::move(*project);
    }
    answer.nodes = std::move(*nodes);
    return answer;
}

}  // namespace

Result<ProjectSearch> search_projects(const std::vector<std::string>& db_paths, const SearchQuery& query,
                                      std::size_t workers, const Interrupt& interrupt) {
    std::vector<DatabaseAnswer> answers(db_paths.size());
    std::atomic<bool> stopping{false};
    InterruptPoll poll(interrupt);
    const bool finished = parallel_for_watched(db_paths.size(), workers, poll, stopping, [&](std::size_t i) {
        answers[i] = search_one(db_paths[i], query, stopping);
    });
    if (!finished || poll.stop_now()) return std::unexpected(CoreError::interrupted());

    ProjectSearch result;
    result.projects.resize(db_paths.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        DatabaseAnswer& answer = answers[i];
        if (answer.failure) {
            result.failures.push_back(DatabaseFailure{i, std::move(*answer.failure)});
            continue;
        }
        result.projects[i] = std::move(answer.project);
        for (Node& node : answer.nodes) result.hits.push_back(ProjectHit{i, std::move(node)});
    }
    // Each database's hits are in ranked order already, and the databases
    // are appended in list order: a stable sort keeps both ties' order. An
    // empty text ranks nothing: the order is search_nodes'.
    std::vector<unsigned> ranks(result.hits.size(), 0);
    if (!query.query.empty()) {
        const std::string lower_text = to_lower_full(query.query);
        for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = search_rank(result.hits[i].node, query.query, lower_text);
    }
    std::vector<std::size_t> order(result.hits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (ranks[a] != ranks[b]) return ranks[a] < ranks[b];
        return comes_first_in_search(result.hits[a].node, result.hits[b].node);
    });
    const std::size_t limit = query.limit.value_or(kDefaultSearchLimit);
    std::vector<ProjectHit> merged;
    merged.reserve(std::min(limit, order.size()));
    for (std::size_t i = 0; i < order.size() && merged.size() < limit; ++i) merged.push_back(std::move(result.hits[order[i]]));
    result.hits = std::move(merged);
    return result;
}

}  // namespace mivora
