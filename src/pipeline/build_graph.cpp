#include "pipeline/build_graph.h"

#include <unordered_map>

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

void add_definitions(CodeGraph& graph, SymbolRegistry& registry, std::span<const WalkedFile> files,
                     std::span<const FileExtraction> extractions) {
    const std::string& project = graph.project_name();
    for (std::size_t f = 0; f < files.size(); ++f) {
        const WalkedFile& file = files[f];
        // Ids never change once given, so one lookup serves the whole file.
        const Node* file_node = graph.node_by_qualified_name(file_qualified_name(project, file.rel_path));
        const bool has_file_node = file_node != nullptr;
        const std::uint64_t file_id = has_file_node ? file_node->id : 0;
        for (const Definition& def : extractions[f].definitions) {
            registry.add(def.qualified_name);
            const std::uint64_t id = graph.add_node(def.label, def.name, def.qualified_name, file.rel_path,
                                                    def.line_start, def.line_end);
            if (has_file_node) graph.add_edge(Edge{file_id, id, EdgeType::ContainsFile, std::nullopt, {}});
        }
    }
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
               std::span<const FileExtraction> extractions) {
    const std::string& project = graph.project_name();
    for (std::size_t f = 0; f < files.size(); ++f) {
        const WalkedFile& file = files[f];
        const FileExtraction& extraction = extractions[f];
        if (extraction.calls.empty()) continue;
        const std::string file_caller = file_qualified_name(project, file.rel_path);
        for (const CallSite& call : extraction.calls) {
            const std::string& caller = call.caller ? *call.caller : file_caller;
            const auto resolution =
                resolve(call.callee, file.rel_path, caller, project, extraction.imports, registry);
            if (!resolution) continue;
            const Node* from = graph.node_by_qualified_name(caller);
            const Node* to = graph.node_by_qualified_name(resolution->target);
            if (from == nullptr || to == nullptr) continue;
            graph.add_edge(Edge{from->id, to->id, EdgeType::Calls, resolution->confidence, {}});
        }
    }
}

}  // namespace mivora
