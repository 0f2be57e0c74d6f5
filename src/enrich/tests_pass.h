// Test linking: TESTS_FILE edges from test files to the files they test.
#pragma once

#include "core/interrupt.h"
#include "enrich/pass_end.h"
#include "graph/graph.h"

namespace mivora::tests_pass {

PassEnd run(CodeGraph& graph, InterruptPoll& poll);

}  // namespace mivora::tests_pass
