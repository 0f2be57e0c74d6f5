#include "enrich/similarity.h"

namespace mivora::similarity {

// Similarity: not implemented yet, adds nothing.
void run(CodeGraph& /*graph*/) {}

}  // namespace mivora::similarity
