// The graph-building steps: project, folders and files, definitions, calls.
#include "pipeline/build_graph.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/path.h"
#include "graph/position_index.h"
#include "core/parallel_watched.h"

namespace mivora {
namespace {

bool is_callable(NodeLabel label) { return label == NodeLabel::Function || label == NodeLabel::Method; }

// First Function or Method node of each name and language family, in node
// order. Route candidates only set properties, so the names and labels it
// indexes cannot change while it is in use.
class HandlerByName {
public:
    explicit HandlerByName(const CodeGraph& graph) : graph_(graph) {}

    const std::string* find(std::string_view name, LanguageFamily family) {
        if (!built_) build();
        auto& first = first_[static_cast<std::size_t>(family)];
        const auto it = first.find(name);
        return it == first.end() ? nullptr : &graph_.nodes()[it->second].qualified_name;
    }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using FirstByName = std::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>>;

    void build() {
        const auto& nodes = graph_.nodes();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!is_callable(nodes[i].label) || !nodes[i].file_path) continue;
            // Definitions come from walked files, whose paths all name a language.
            const auto language = language_for_path(*nodes[i].file_path);
            if (!language) continue;
            first_[static_cast<std::size_t>(language_family(*language))].try_emplace(nodes[i].name, i);
        }
        built_ = true;
    }

    const CodeGraph& graph_;
    bool built_ = false;
    std::array<FirstByName, kLanguageFamilyCount> first_;
};

std::string merged_route_method(const Node* node, const std::string& method) {
    if (node != nullptr) {
        const std::string* old = node->properties.find("route_method");
        if (old != nullptr && !old->empty()) {
            if (method.empty() || old->find(method) != std::string::npos) return *old;
            return *old + "," + method;
        }
    }
    return method;
}

}  // namespace

void add_file_definitions(CodeGraph& graph, SymbolRegistry& registry, const WalkedFile& file,
                          std::vector<Definition>& definitions) {
    if (definitions.empty()) return;
    // Ids never change once given, so one lookup serves the whole file.
    const Node* file_node = graph.node_by_qualified_name(file_qualified_name(graph.project_name(), file.rel_path));
    const bool has_file_node = file_node != nullptr;
    const std::uint64_t file_id = has_file_node ? file_node->id : 0;
    const LanguageFamily family = language_family(file.language);
    for (Definition& def : definitions) {
        registry.add(def.qualified_name, family);
        const std::uint64_t id = graph.add_node(def.label, std::move(def.name), std::move(def.qualified_name),
                                                file.rel_path, def.line_start, def.line_end);
        if (has_file_node) graph.add_edge(Edge{file_id, id, EdgeType::ContainsFile, std::nullopt, {}});
    }
}

void add_definitions(CodeGraph& graph, SymbolRegistry& registry, std::span<const WalkedFile> files,
                     std::span<FileExtraction> extractions) {
    for (std::size_t f = 0; f < files.size(); ++f)
        add_file_definitions(graph, registry, files[f], extractions[f].definitions);
}

void apply_route_candidates(CodeGraph& graph, std::span<const WalkedFile> files,
                            std::span<const FileExtraction> extractions) {
    HandlerByName handlers(graph);
    for (std::size_t f = 0; f < extractions.size(); ++f) {
        const LanguageFamily family = language_family(files[f].language);
        for (const RouteCandidate& route : extractions[f].route_candidates) {
            const std::string* handler = nullptr;
            if (!route.handler.empty()) handler = &route.handler;
            else if (!route.handler_ref.empty()) handler = handlers.find(route.handler_ref, family);
            if (handler == nullptr) continue;
            // The handler text may live in the graph; keep a copy across the writes.
            const std::string qualified = *handler;
            graph.set_node_property(qualified, "route_path", route.path);
            std::string method = merged_route_method(graph.node_by_qualified_name(qualified), route.method);
            graph.set_node_property(qualified, "route_method", std::move(method));
        }
    }
}

namespace {

// What a callee resolves to in one file. import_map, same_module and
// unique_name read only the callee, the file and its imports. suffix_match
// reads the caller, but it is reached only when no candidate begins with the
// file's prefix (project "::" rel_path), so every candidate parts from a
// caller that begins with that prefix inside it: for all such callers (every
// caller the walk records) its choice is the same too.
struct CalleeTarget {
    std::string_view callee;
    bool resolved = false;
    bool by_suffix = false;         // chosen by suffix_match
    bool for_file_callers = false;  // for a caller beginning with the file's prefix
    const Node* node = nullptr;
    double confidence = 0.0;
};

struct ResolvedCall {
    std::uint64_t from, to;
    double confidence;
};

std::uint64_t pair_hash(std::uint64_t from, std::uint64_t to) {
    std::uint64_t h = (from * 0x9E3779B97F4A7C15ULL) ^ (to + 0x632BE59BD9B4E019ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

}  // namespace

Result<void> add_calls(CodeGraph& graph, const SymbolRegistry& registry, std::span<const WalkedFile> files,
                       std::vector<FileExtraction> extractions, std::size_t workers, const Interrupt& interrupt) {
    // A caller belongs to one file, so repeated calls between the same two
    // nodes can be merged per file already (first position, highest
    // confidence), as add_edge would merge them.
    std::vector<std::vector<ResolvedCall>> resolved(files.size());
    const CodeGraph& reader = graph;
    InterruptPoll poll(interrupt);
    std::atomic<bool> stopping{false};
    const bool finished = parallel_for_watched(files.size(), workers, poll, stopping, [&](std::size_t f) {
        // Freed here, on the worker, rather than all at once afterwards.
        const FileExtraction extraction = std::move(extractions[f]);
        if (extraction.calls.empty()) return;
        const LanguageFamily family = language_family(files[f].language);
        const std::string& project = reader.project_name();
        const std::string& rel_path = files[f].rel_path;
        const std::string file_caller = file_qualified_name(project, rel_path);
        const std::string file_prefix = project + "::" + rel_path;
        // Calls come grouped by caller: remember the last caller's node.
        const std::string* last_caller = nullptr;
        const Node* from = nullptr;
        std::vector<CalleeTarget> targets;
        PositionIndex target_of_callee;  // into targets
        PositionIndex seen;              // (from, to) into out
        auto& out = resolved[f];
        for (const CallSite& call : extraction.calls) {
            if (stopping.load(std::memory_order_relaxed)) return;
            const std::string& caller = call.caller ? *call.caller : file_caller;
            const std::string_view callee = call.callee;
            const bool file_caller_prefix = caller.starts_with(file_prefix);
            const auto [at, fresh] =
                target_of_callee.insert(std::hash<std::string_view>{}(callee), static_cast<std::uint32_t>(targets.size()),
                                        [&](std::uint32_t i) { return targets[i].callee == callee; });
            if (fresh) targets.push_back({callee});
            CalleeTarget target = targets[at];
            if (fresh || (target.by_suffix && !(target.for_file_callers && file_caller_prefix))) {
                const auto resolution = resolve(callee, family, rel_path, caller, project, extraction.imports, registry);
                target.resolved = resolution.has_value();
                if (resolution) {
                    target.by_suffix = resolution->strategy == "suffix_match";
                    target.for_file_callers = file_caller_prefix;
                    target.node = reader.node_by_qualified_name(resolution->target);
                    target.confidence = resolution->confidence;
                }
                if (fresh || file_caller_prefix) targets[at] = target;
            }
            if (!target.resolved) continue;
            if (last_caller == nullptr || *last_caller != caller) {
                from = reader.node_by_qualified_name(caller);
                last_caller = &caller;
            }
            const Node* to = target.node;
            if (from == nullptr || to == nullptr) continue;
            const auto [pos, added] = seen.insert(pair_hash(from->id, to->id), static_cast<std::uint32_t>(out.size()),
                                                  [&](std::uint32_t i) { return out[i].from == from->id && out[i].to == to->id; });
            if (added) out.push_back({from->id, to->id, target.confidence});
            else out[pos].confidence = std::max(out[pos].confidence, target.confidence);
        }
    });
    if (!finished) return std::unexpected(CoreError::interrupted());
    for (const auto& calls : resolved) {
        if (poll.stop()) return std::unexpected(CoreError::interrupted());
        for (const ResolvedCall& call : calls)
            graph.add_edge(Edge{call.from, call.to, EdgeType::Calls, call.confidence, {}});
    }
    return {};
}

namespace {

class FolderBuilder {
public:
    explicit FolderBuilder(CodeGraph& graph) : graph_(graph) {}

    // The qualified name of the node that contains entries of dir: the
    // Project node for the root, else dir's Folder node, created on first
    // use together with its ancestors (the folder before its parent).
    std::string ensure_folder(std::string_view dir) {
        const std::string& project = graph_.project_name();
        if (dir.empty()) return project;
        std::string qualified = project + "::__folder__::";
        qualified += dir;
        if (created_.contains(qualified)) return qualified;
        const std::string_view name = final_component(dir).value_or(dir);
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
        const std::uint64_t file_id = graph.add_node(NodeLabel::File, std::string(name),
                                                     file_qualified_name(project, file.rel_path),
                                                     file.rel_path, 0, 0);
        const std::string container = folders.ensure_folder(parent_dir(file.rel_path));
        if (const Node* node = graph.node_by_qualified_name(container))
            graph.add_edge(Edge{node->id, file_id, EdgeType::ContainsFile, std::nullopt, {}});
    }
}

}  // namespace mivora
