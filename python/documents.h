// The JSON result documents, one function per returned shape.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "graph/graph.h"
#include "pipeline/changes.h"
#include "pipeline/index_pipeline.h"
#include "query/architecture.h"
#include "query/source.h"
#include "query/trace.h"
#include "store/catalogue.h"

namespace mivora {

// Each writes exactly one JSON value into out and leaves the writer open, so other documents can
// nest a node, edge or trace entry inside their own objects or arrays.
void write_node(JsonWriter& out, const Node& node);
void write_edge(JsonWriter& out, const Edge& edge);
void write_trace_entry(JsonWriter& out, const TraceEntry& entry);

// One overload per result shape; each returns a complete JSON text built with a writer of its own.
std::string document(const IndexStats& stats);
std::string document(const std::vector<Node>& nodes);
std::string document(const std::vector<TraceEntry>& entries);
std::string document(const std::optional<Snippet>& snippet);
std::string document(const ArchitectureSummary& summary);
std::string document(const std::vector<FileChange>& changes);
std::string document(const IndexStatus& status);
std::string document(const std::vector<ProjectEntry>& projects);
std::string document(const GraphSchema& schema);

}  // namespace mivora
