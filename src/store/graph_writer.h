// The writer of a whole graph: every node, edge and index row inserted in key
// order, encoded on a helper thread while the calling thread inserts.
#pragma once

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"

namespace mivora {

class Database;

// Inserts the rows into the open tables; the caller holds the write
// transaction. interrupt is asked on this thread at least every
// kInterruptCheckInterval; once it says stop, the write ends Interrupted.
Result<void> write_graph_rows(Database& db, const CodeGraph& graph, const Interrupt& interrupt = {});

}  // namespace mivora
