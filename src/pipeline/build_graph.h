// The graph-building steps of an indexing run. They run on the driving thread
// in walk order, which fixes node ids and edge order whatever the thread
// timing of extraction.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "extract/extract.h"
#include "graph/graph.h"
#include "resolve/registry.h"
#include "walk/repository_walk.h"

namespace mivora {

// project "::" rel_path "::__file__"
std::string file_qualified_name(std::string_view project, std::string_view rel_path);

// The Project node, then per file its File node, the folders above it
// (created before their parents) and the containment edges.
void add_project_files_and_folders(CodeGraph& graph, std::span<const WalkedFile> files);

// The definitions of one file, in extraction order: registered, added as
// nodes and contained by the file's File node. Their texts are moved out.
void add_file_definitions(CodeGraph& graph, SymbolRegistry& registry, const WalkedFile& file,
                          std::vector<Definition>& definitions);

// add_file_definitions for every file in walk order. All files are done
// before any call is resolved.
void add_definitions(CodeGraph& graph, SymbolRegistry& registry, std::span<const WalkedFile> files,
                     std::span<FileExtraction> extractions);

// Route candidates set "route_path" and merge "route_method" on their handler.
// A handler named by its short name is the first function or method of that
// name in the language family of the candidate's file (files[i] for
// extractions[i]).
void apply_route_candidates(CodeGraph& graph, std::span<const WalkedFile> files,
                            std::span<const FileExtraction> extractions);

// Every call site resolved into a CALLS edge; unresolved calls leave nothing.
// A call resolves only among the definitions of its file's language family.
// Resolution only reads the graph and the registry, so it runs on up to
// `workers` threads of its own, each file's extraction released as soon as
// it is resolved, while the calling thread asks interrupt; the edges are then
// added in file and call order. Once interrupt says stop, the workers end
// within a call site and the result is an Interrupted error (the graph is
// then incomplete).
Result<void> add_calls(CodeGraph& graph, const SymbolRegistry& registry, std::span<const WalkedFile> files,
                       std::vector<FileExtraction> extractions, std::size_t workers = 1,
                       const Interrupt& interrupt = {});

}  // namespace mivora
