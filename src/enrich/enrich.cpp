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
    void (*run)(CodeGraph& graph, const std::string& root_path);
    bool needs_git;  // runs only when the root holds a ".git" entry
};

// The order matters: later passes see what earlier ones added.
constexpr std::array<EnrichPass, 4> kPasses = {{
    {[](CodeGraph& g, const std::string&) { tests_pass::run(g); }, false},
    {[](CodeGraph& g, const std::string&) { routes::run(g); }, false},
    {[](CodeGraph& g, const std::string&) { similarity::run(g); }, false},
    {[](CodeGraph& g, const std::string& root) { git_history::run(g, root); }, true},
}};

// A ".git" directory or file (worktrees and submodules use a file).
bool has_git_entry(const std::string& root_path) {
    std::string git = root_path;
    if (!git.empty() && git.back() != '/') git += '/';
    git += ".git";
    return stat_path(git).has_value();
}

}  // namespace

void enrich_graph(CodeGraph& graph, const std::string& root_path) {
    for (const EnrichPass& pass : kPasses) {
        if (pass.needs_git && !has_git_entry(root_path)) continue;
        pass.run(graph, root_path);
    }
}

}  // namespace mivora
