// Similarity: SIMILAR_TO edges between same-named functions and methods in different files.
#pragma once

#include "graph/graph.h"

namespace mivora::similarity {

void run(CodeGraph& graph);

}  // namespace mivora::similarity
