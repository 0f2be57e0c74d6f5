// Enrichment: derived nodes and edges added to the in-memory graph after call
// resolution, by an ordered list of passes.
#pragma once

#include <string>

#include "graph/graph.h"

namespace mivora {

// Runs every pass in order: test linking, route handler linking, similarity,
// then git co-change history when root_path holds a ".git" entry. No pass can
// fail.
void enrich_graph(CodeGraph& graph, const std::string& root_path);

}  // namespace mivora
