// Route handler linking: Route nodes and HANDLES edges from handler functions and methods.
#pragma once

#include "graph/graph.h"

namespace mivora::routes {

void run(CodeGraph& graph);

}  // namespace mivora::routes
