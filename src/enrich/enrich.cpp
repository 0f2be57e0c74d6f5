// The ordered list of enrichment passes and the loop that runs them.
#include "enrich/enrich.h"

#include <array>

#include "core/fs.h"
#include "enrich/git_history.h"
#include "enrich/routes.h"
#include "enrich/similarity.h"
#include "enrich/tests_pass.h"

namespace mivora {
namespace {

struct EnrichPass {
    PassEnd (*run)(CodeGraph& graph, const std::string& root_path, InterruptPoll& poll);
    bool needs_git;  // runs only when the root holds a ".git" entry
};

// The order matters: later passes see what earlier ones added.
constexpr std::array<EnrichPass, 4> kPasses = {{
    {[](CodeGraph& g, const std::string&, InterruptPoll& p) { return tests_pass::run(g, p); }, false},
    {[](CodeGraph& g, const std::string&, InterruptPoll& p) { return routes::run(g, p); }, false},
    {[](CodeGraph& g, const std::string&, InterruptPoll& p) { return similarity::run(g, p); }, false},
    {[](CodeGraph& g, const std::string& root, InterruptPoll& p) { return git_history::run(g, root, p); }, true},
}};

// A ".git" directory or file (worktrees and submodules use a file).
bool has_git_entry(const std::string& root_path) {
    std::string git = root_path;
    if (!git.empty() && git.back() != '/') git += '/';
    git += ".git";
    return stat_path(git).has_value();
}

}  // namespace

Result<void> enrich_graph(CodeGraph& graph, const std::string& root_path, const Interrupt& interrupt) {
    // One poll for all passes, so that the interrupt is asked at most once
    // per interval however short the passes, and never again once it said
    // stop (its answer may raise the caller's exception).
    InterruptPoll poll(interrupt);
    for (const EnrichPass& pass : kPasses) {
        if (pass.needs_git && !has_git_entry(root_path)) continue;
        if (pass.run(graph, root_path, poll) == PassEnd::Interrupted || poll.stop())
            return std::unexpected(CoreError::interrupted());
    }
    return {};
}

}  // namespace mivora
