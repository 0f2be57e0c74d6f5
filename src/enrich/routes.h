// Route handler linking: Route nodes and HANDLES edges from handler functions and methods.
#pragma once

#include "core/interrupt.h"
#include "enrich/pass_end.h"
#include "graph/graph.h"

namespace mivora::routes {

PassEnd run(CodeGraph& graph, InterruptPoll& poll);

}  // namespace mivora::routes
