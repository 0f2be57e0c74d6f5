// The filtered walks: a breadth-first traversal from one node along chosen
// edge types, with a node budget, that counts what it leaves out; and the
// shortest chain of outgoing edges along the same choice. The module's fans
// and paths are these walks with every edge type followed.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "query/trace.h"

namespace mivora {

class GraphStore;

// A set of edge types, by EdgeType discriminant.
using EdgeTypeSet = std::bitset<kEdgeTypeCount>;

// What a trace follows unless told otherwise: calls and the links that read
// like calls (a handler to its route, a test file to its subject, files
// changed together); containment and similarity, which make a hub's trace
// thousands of lines long, are left out and counted.
inline constexpr std::array<EdgeType, 4> kDefaultTraversalEdges = {EdgeType::Calls, EdgeType::Handles,
                                                                   EdgeType::TestsFile, EdgeType::CoChanged};

EdgeTypeSet edge_type_set(std::initializer_list<EdgeType> types);
EdgeTypeSet default_traversal_edges();
EdgeTypeSet every_edge_type();

// Whether a walk's minimum confidence applies to edges of this type: only to
// CALLS, whose confidence says how sure the resolution of the call was.
bool judged_by_confidence(EdgeType type);

// Which edges a walk follows.
struct EdgeFilter {
    EdgeTypeSet types = every_edge_type();
    // A judged edge with a confidence below it is not followed. One without
    // a confidence is; at 0 every edge is, whatever its confidence.
    double min_confidence = 0.0;

    bool below_confidence(const Edge& edge) const;
};

struct TraverseOptions {
    Direction direction = Direction::Both;
    std::uint32_t depth = 3;
    EdgeFilter filter;
    std::uint64_t limit = 0;  // nodes shown after the start; 0 shows every one
};

// The edges a traversal saw and did not follow, each edge once: those of
// types it does not follow, by type, and the followed-type edges below its
// minimum confidence. Seen means listed at a shown node whose edges the walk
// read (one above the depth), in the directions walked.
struct LeftOut {
    std::array<std::uint64_t, kEdgeTypeCount> by_type{};
    std::uint64_t below_confidence = 0;
};

struct Traversal {
    // The start, then breadth-first, outgoing edges before incoming ones per
    // node: the order of the module's fan restricted to the followed edges.
    std::vector<TraceEntry> entries;
    LeftOut left_out;
    // Once the budget is spent, the distinct further nodes the walk would
    // have shown within its depth. They are found from the edge lists' keys
    // alone (a CALLS record is read only when a minimum confidence asks for
    // it), and their nodes are never read.
    std::uint64_t more = 0;
};

// No entries when no node has that qualified name. An Interrupted error once
// poll says stop.
Result<Traversal> traverse(GraphStore& store, std::string_view start_qualified_name, const TraverseOptions& options,
                           InterruptPoll& poll);
Result<Traversal> traverse(const std::string& db_path, std::string_view start_qualified_name,
                           const TraverseOptions& options, const Interrupt& interrupt = {});

// A shortest chain of outgoing edges that filter follows, from one node to
// another, of at most max_depth edges: the entries from the from node to the
// to node, or none.
Result<std::vector<TraceEntry>> shortest_path(GraphStore& store, std::string_view from_qn, std::string_view to_qn,
                                              std::uint32_t max_depth, const EdgeFilter& filter,
                                              InterruptPoll& poll);
Result<std::vector<TraceEntry>> shortest_path(const std::string& db_path, std::string_view from_qn,
                                              std::string_view to_qn, std::uint32_t max_depth,
                                              const EdgeFilter& filter, const Interrupt& interrupt = {});

// Whether an entry's node is the target of the edge that reached it (the
// walk went forwards, "outbound"); false for the start, which has no edge.
bool reached_forwards(const TraceEntry& entry);

}  // namespace mivora
