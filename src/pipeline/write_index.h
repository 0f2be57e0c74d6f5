// The last stage of an indexing run: the graph and the file stamps written
// into the run's build file, which then takes the place of the old database.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "pipeline/build_file.h"
#include "store/graph_store.h"
#include "walk/repository_walk.h"

namespace mivora {

// One record per file whose metadata can be read (through its real path
// bytes), in walk order; other files get none. The pipeline takes its stamps
// from the descriptors it read the files through instead; this serves
// callers that write stamps of files they did not read.
std::vector<StampRecord> file_stamps(std::span<const WalkedFile> files);

// Builds the new database in build (the graph in one write transaction, the
// stamps in a second), closes it and publishes it over db_path, so that
// db_path holds the old database or the new one and never anything in
// between. interrupt is watched throughout; on any failure, or when it asks
// to stop before the rename, db_path stays as it was (the build file is
// removed when build is dropped).
Result<void> write_index(BuildFile& build, const std::string& db_path, const CodeGraph& graph,
                         const std::vector<StampRecord>& stamps, const Interrupt& interrupt = {});

// The first half of write_index: the new database complete and closed in
// build, not yet published (build.publish does that). The graph can then be
// let go of before the rename, so that nothing slow remains between the
// last interrupt check and the end of the run.
Result<void> fill_build_file(BuildFile& build, const CodeGraph& graph, const std::vector<StampRecord>& stamps,
                             const Interrupt& interrupt = {});

}  // namespace mivora
