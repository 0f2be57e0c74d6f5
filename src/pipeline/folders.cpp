/*
 * Builds the containment skeleton of the graph: one Project node, a File node per walked file, and
 * a Folder node for each directory above a file. FolderBuilder creates each folder once,
 * remembering its qualified name, and recursively creates its parents, linking each one to its
 * container with a ContainsFolder edge. add_project_files_and_folders then links each file to its
 * directory's node with ContainsFile. The Project node must be added first, because top-level
 * folders and root-level files find their container by the bare project name.
 */
#include <string>
#include <unordered_set>

#include "pipeline/build_graph.h"
#include "pipeline/path_text.h"

namespace mivora {
namespace {

class FolderBuilder {
public:
    explicit FolderBuilder(CodeGraph& graph) : graph_(graph) {}

    // The qualified name of the node that contains entries of dir: the
    // Project node for the root, else dir's Folder node, created on first
    // use together with its ancestors (the folder before its parent).
    std::string ensure_folder(std::string_view dir) {
        const std::string& project = graph_.project_name();
        // An empty dir is the root, whose container is the Project node, named by the bare project
        // name.
        if (dir.empty()) return project;
        std::string qualified = project + "::__folder__::";
        qualified += dir;
        // A folder shared by many files gets one node and one edge to its container, whatever the
        // number of files below it.
        if (created_.contains(qualified)) return qualified;
        const std::string_view name = final_component(dir).value_or(dir);
        // The node is added before the recursion, so a folder's id is lower than its parent's; for
        // project "proj", "src/core" yields "proj::__folder__::src/core" ahead of
        // "proj::__folder__::src".
        const std::uint64_t id =
            graph_.add_node(NodeLabel::Folder, std::string(name), qualified, std::nullopt, 0, 0);
        created_.insert(qualified);
        const std::string parent = ensure_folder(parent_dir(dir));
        if (const Node* container = graph_.node_by_qualified_name(parent))
            graph_.add_edge(Edge{container->id, id, EdgeType::ContainsFolder, std::nullopt, {}});
        return qualified;
    }

private:
    CodeGraph& graph_;
    std::unordered_set<std::string> created_;  // membership only, never iterated
};

}  // namespace

// The reserve of 12 covers "::" (2) and "::__file__" (10); for example, "proj" and "src/a.py" give
// "proj::src/a.py::__file__".
std::string file_qualified_name(std::string_view project, std::string_view rel_path) {
    std::string qualified;
    qualified.reserve(project.size() + rel_path.size() + 12);
    qualified += project;
    qualified += "::";
    qualified += rel_path;
    qualified += "::__file__";
    return qualified;
}

void add_project_files_and_folders(CodeGraph& graph, std::span<const WalkedFile> files) {
    const std::string& project = graph.project_name();
    graph.add_node(NodeLabel::Project, project, project, std::nullopt, 0, 0);
    FolderBuilder folders(graph);
    for (const WalkedFile& file : files) {
        const std::string_view name = final_component(file.rel_path).value_or(file.rel_path);
        // The File node is added before its directory is ensured, so a new folder's id follows the
        // first file found inside it.
        const std::uint64_t file_id = graph.add_node(NodeLabel::File, std::string(name),
                                                     file_qualified_name(project, file.rel_path),
                                                     file.rel_path, 0, 0);
        const std::string container = folders.ensure_folder(parent_dir(file.rel_path));
        if (const Node* node = graph.node_by_qualified_name(container))
            graph.add_edge(Edge{node->id, file_id, EdgeType::ContainsFile, std::nullopt, {}});
    }
}

}  // namespace mivora
