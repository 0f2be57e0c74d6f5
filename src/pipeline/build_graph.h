// The graph-building steps of an indexing run. They run on the driving thread
// in walk order, which fixes node ids and edge order whatever the thread
// timing of extraction.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "graph/graph.h"
#include "resolve/registry.h"

namespace mivora {

// project "::" rel_path "::__file__"
std::string file_qualified_name(std::string_view project, std::string_view rel_path);

// The Project node, then per file its File node, the folders above it
// (created before their parents) and the containment edges.
void add_project_files_and_folders(CodeGraph& graph, std::span<const WalkedFile> files);

// Every definition of every file: registered, added as a node and contained
// by its File node. All files are done before any call is resolved.
void add_definitions(CodeGraph& graph, SymbolRegistry& registry, std::span<const WalkedFile> files,
                     std::span<const FileExtraction> extractions);

// Route candidates set "route_path" and merge "route_method" on their handler.
void apply_route_candidates(CodeGraph& graph, std::span<const FileExtraction> extractions);

// Every call site resolved into a CALLS edge; unresolved calls leave nothing.
void add_calls(CodeGraph& graph, const SymbolRegistry& registry, std::span<const WalkedFile> files,
               std::span<const FileExtraction> extractions);

}  // namespace mivora
