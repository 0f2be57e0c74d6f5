#include "enrich/routes.h"

namespace mivora::routes {

// Route handler linking: not implemented yet, adds nothing.
void run(CodeGraph& /*graph*/) {}

}  // namespace mivora::routes
