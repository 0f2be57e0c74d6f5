// Test linking: TESTS_FILE edges from test files to the files they test.
#pragma once

#include "graph/graph.h"

namespace mivora::tests_pass {

void run(CodeGraph& graph);

}  // namespace mivora::tests_pass
