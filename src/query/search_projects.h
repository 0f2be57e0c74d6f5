// Node search over several project databases at once: each database searched
// as search_nodes searches one, on threads of their own, and the answers
// merged in the order of one database's search.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "graph/graph.h"
#include "query/search.h"

namespace mivora {

struct ProjectHit {
    std::size_t database = 0;  // its position in the list of databases searched
    Node node;
};

struct DatabaseFailure {
    std::size_t database = 0;
    CoreError error;
};

struct ProjectSearch {
    // At most the query's limit, in the order of one project's ranked search
    // (search_rank, then comes_first_in_search); the same qualified name in
    // two databases in the order of the list.
    std::vector<ProjectHit> hits;
    // Per database: the project its nodes belong to (the name of its Project
    // node), empty for a database without hits or without a Project node.
    std::vector<std::string> projects;
    // The databases that could not be searched, in the order of the list.
    std::vector<DatabaseFailure> failures;
};

// Searches every database of db_paths with query, on up to workers threads.
// A database is opened, never created: a path without a regular file behind
// it is a failure, as is one that cannot be opened (held by another process,
// not a database) or searched. A failed database is set aside with its error
// and the others are still searched, so the answer holds what could be found.
// Each database answers at most the query's limit, and the first limit nodes
// of all answers together are kept: those a search of one database holding
// every project's nodes would answer. interrupt is asked on the calling
// thread only; once it says stop, every search ends and so does this one,
// with an Interrupted error.
Result<ProjectSearch> search_projects(const std::vector<std::string>& db_paths, const SearchQuery& query,
                                      std::size_t workers, const Interrupt& interrupt = {});

}  // namespace mivora
