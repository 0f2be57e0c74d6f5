// The records extraction gives for one file (definitions, call sites,
// from-imports, route candidates): plain data, readable without the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.h"

namespace mivora {

struct Definition {
    std::string name;
    std::string qualified_name;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    NodeLabel label = NodeLabel::Function;
};

struct CallSite {
    std::string callee;
    std::optional<std::string> caller;
};

struct ImportRecord {
    std::string module;
    std::vector<std::string> names;
};

struct RouteCandidate {
    std::string method;
    std::string path;
    std::string handler;      // qualified name, or empty
    std::string handler_ref;  // short name to look up, or empty
};

struct FileExtraction {
    std::vector<Definition> definitions;
    std::vector<CallSite> calls;
    std::vector<ImportRecord> imports;
    std::vector<RouteCandidate> route_candidates;
};

}  // namespace mivora
