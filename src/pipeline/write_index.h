// The last stage of an indexing run: the graph and the file stamps written
// into a new database file, which then takes the place of the old one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "store/graph_store.h"
#include "walk/repository_walk.h"

namespace mivora {

// One record per file whose metadata can be read (through its real path
// bytes), in walk order; other files get none.
std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files);

// Where a run builds the database that replaces db_path: beside it, under a
// name that ends in ".tmp", so that no project's database path and no
// listing of projects ever names it.
std::string unfinished_database_path(std::string_view db_path);

// Removes what an earlier run of this project left at
// unfinished_database_path when it was killed. A file that another
// connection holds (a run of another process is writing it) stays, and the
// lock's Store error is returned.
Result<void> discard_unfinished_database(const std::string& db_path);

// Builds the new database at unfinished_database_path (the graph in one
// write transaction, the stamps in a second), closes it and renames it over
// db_path, so that db_path holds the old database or the new one and never
// anything in between. On any failure, or when interrupt asks to stop before
// the rename, the new file is removed and db_path stays as it was.
Result<void> write_index(const std::string& db_path, const CodeGraph& graph, std::span<const WalkedFile> files,
                         const Interrupt& interrupt = {});

}  // namespace mivora
