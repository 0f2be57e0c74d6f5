// What each file of a stored graph weighs for a reader: the definitions it
// holds and the calls its code makes and receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"

namespace mivora {

class GraphStore;

struct FileWeight {
    std::string file_path;
    std::uint64_t definitions = 0;  // nodes of the file that are not its File node
    std::uint64_t calls = 0;        // CALLS edges from the file's nodes
    std::uint64_t called = 0;       // CALLS edges to the file's nodes
};

// One entry per file path that a node carries, in ascending byte order of
// path. One scan of the nodes and one of the edges.
Result<std::vector<FileWeight>> file_weights(GraphStore& store, const Interrupt& interrupt = {});

}  // namespace mivora
