// Enrichment: derived nodes and edges added to the in-memory graph after call
// resolution, by an ordered list of passes.
#pragma once

#include <string>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"

namespace mivora {

// Runs every pass in order: test linking, route handler linking, similarity,
// then git co-change history when root_path holds a ".git" entry. No pass can
// fail; the one error is Interrupted: interrupt is asked on this thread while
// the passes run, and once it says stop the current pass ends early and no
// further pass starts (the graph is then incomplete).
Result<void> enrich_graph(CodeGraph& graph, const std::string& root_path, const Interrupt& interrupt = {});

}  // namespace mivora
