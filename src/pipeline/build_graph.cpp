#include "pipeline/build_graph.h"

#include <algorithm>
#include <unordered_map>

#include "core/parallel.h"

namespace mivora {
namespace {

bool is_callable(NodeLabel label) { return label == NodeLabel::Function || label == NodeLabel::Method; }

// First Function or Method node of each name, in node order. Route candidates
// only set properties, so the names and labels it indexes cannot change
// while it is in use.
class HandlerByName {
public:
    explicit HandlerByName(const CodeGraph& graph) : graph_(graph) {}

    const std::string* find(std::string_view name) {
        if (!built_) build();
        const auto it = first_.find(name);
        return it == first_.end() ? nullptr : &graph_.nodes()[it->second].qualified_name;
    }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void build() {
        const auto& nodes = graph_.nodes();
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (is_callable(nodes[i].label)) first_.try_emplace(nodes[i].name, i);
        built_ = true;
    }

    const CodeGraph& graph_;
    bool built_ = false;
    std::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>> first_;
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
    for (Definition& def : definitions) {
        registry.add(def.qualified_name);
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

void apply_route_candidates(CodeGraph& graph, std::span<const FileExtraction> extractions) {
    HandlerByName handlers(graph);
    for (const FileExtraction& extraction : extractions) {
        for (const RouteCandidate& route : extraction.route_candidates) {
            const std::string* handler = nullptr;
            if (!route.handler.empty()) handler = &route.handler;
            else if (!route.handler_ref.empty()) handler = handlers.find(route.handler_ref);
            if (handler == nullptr) continue;
            // The handler text may live in the graph; keep a copy across the writes.
            const std::string qualified = *handler;
            graph.set_node_property(qualified, "route_path", route.path);
            std::string method = merged_route_method(graph.node_by_qualified_name(qualified), route.method);
            graph.set_node_property(qualified, "route_method", std::move(method));
        }
    }
}

void add_calls(CodeGraph& graph, const SymbolRegistry& registry, std::span<const WalkedFile> files,
               std::vector<FileExtraction> extractions, std::size_t workers) {
    // A caller belongs to one file, so repeated calls between the same two
    // nodes can be merged per file already (first position, highest
    // confidence), as add_edge would merge them.
    struct ResolvedCall {
        std::uint64_t from, to;
        double confidence;
    };
    struct PairHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
            return static_cast<std::size_t>(p.first * 0x9E3779B97F4A7C15ULL ^ (p.second + (p.first << 6)));
        }
    };
    std::vector<std::vector<ResolvedCall>> resolved(files.size());
    const CodeGraph& reader = graph;
    parallel_for(files.size(), workers, [&](std::size_t f) {
        // Freed here, on the worker, rather than all at once afterwards.
        const FileExtraction extraction = std::move(extractions[f]);
        if (extraction.calls.empty()) return;
        const std::string& project = reader.project_name();
        const std::string& rel_path = files[f].rel_path;
        const std::string file_caller = file_qualified_name(project, rel_path);
        // Calls come grouped by caller: remember the last caller's node.
        const std::string* last_caller = nullptr;
        const Node* from = nullptr;
        std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, PairHash> seen;
        auto& out = resolved[f];
        for (const CallSite& call : extraction.calls) {
            const std::string& caller = call.caller ? *call.caller : file_caller;
            const auto resolution = resolve(call.callee, rel_path, caller, project, extraction.imports, registry);
            if (!resolution) continue;
            if (last_caller == nullptr || *last_caller != caller) {
                from = reader.node_by_qualified_name(caller);
                last_caller = &caller;
            }
            const Node* to = reader.node_by_qualified_name(resolution->target);
            if (from == nullptr || to == nullptr) continue;
            const auto [it, added] = seen.try_emplace({from->id, to->id}, out.size());
            if (added) out.push_back({from->id, to->id, resolution->confidence});
            else out[it->second].confidence = std::max(out[it->second].confidence, resolution->confidence);
        }
    });
    for (const auto& calls : resolved)
        for (const ResolvedCall& call : calls)
            graph.add_edge(Edge{call.from, call.to, EdgeType::Calls, call.confidence, {}});
}

}  // namespace mivora
