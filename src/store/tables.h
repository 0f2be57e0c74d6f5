// The nine tables of a project database, in the order open_store opens them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "storage/database.h"

namespace mivora {

enum class StoreTable : std::uint32_t {
    Nodes, NodeById, NodesByLabel, NodesByFile, Edges, EdgesBySource, EdgesByTarget, FileHashes, Projects
};

struct StoreTableDef {
    std::string_view name;
    ValueShape shape;
};

inline constexpr std::array<StoreTableDef, 9> kStoreTables = {{
    {"nodes", ValueShape::Bytes},
    {"node_by_id", ValueShape::Text},
    {"nodes_by_label", ValueShape::Text},
    {"nodes_by_file", ValueShape::Bytes},
    {"edges", ValueShape::Bytes},
    {"edges_by_source", ValueShape::Bytes},
    {"edges_by_target", ValueShape::Bytes},
    {"file_hashes", ValueShape::Bytes},
    {"projects", ValueShape::Bytes},
}};

// A Database hands out table ids in the order of first opening; open_store
// opens kStoreTables in order, so a table's id is its position there.
inline TableId table_id(StoreTable table) { return TableId{static_cast<std::uint32_t>(table)}; }

}  // namespace mivora
