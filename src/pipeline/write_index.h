// The last stage of an indexing run: the graph and the file stamps written
// into the project database.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "extract/language.h"
#include "graph/graph.h"
#include "store/graph_store.h"

namespace mivora {

// One record per file whose metadata can be read (through its real path
// bytes), in walk order; other files get none.
std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files);

// Opens (creating) the database, writes the graph in one transaction and the
// stamps in a second, and closes it. Whatever a file already at db_path holds
// is replaced by the graph.
Result<void> write_index(const std::string& db_path, const CodeGraph& graph, std::span<const WalkedFile> files);

}  // namespace mivora
