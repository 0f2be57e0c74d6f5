#include "enrich/tests_pass.h"

namespace mivora::tests_pass {

// Test linking: not implemented yet, adds nothing.
void run(CodeGraph& /*graph*/) {}

}  // namespace mivora::tests_pass
