// Similarity: SIMILAR_TO edges between same-named functions and methods in different files.
#pragma once

#include <cstddef>

#include "core/interrupt.h"
#include "enrich/pass_end.h"
#include "graph/graph.h"

namespace mivora::similarity {

// The most SIMILAR_TO edges one run adds while linking every pair. Ordinary
// repositories stay well below it (a language's standard library makes a
// few million); generated code that repeats the same names in thousands of
// files would make billions.
inline constexpr std::size_t kEdgeBudget = 10'000'000;

// Links the members of each group of same-keyed functions and methods that
// lie in different files, each pair from the earlier member in node order.
// While the pairs of all groups would exceed edge_budget, the largest group
// (most pairs; on a tie, the one whose first member comes first) is linked
// as a star instead: its first member to every later member in another
// file.
PassEnd link_same_names(CodeGraph& graph, InterruptPoll& poll, std::size_t edge_budget);

// link_same_names within kEdgeBudget.
PassEnd run(CodeGraph& graph, InterruptPoll& poll);

}  // namespace mivora::similarity
