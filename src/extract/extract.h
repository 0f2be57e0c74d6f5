// Syntax-tree extraction: one source file in, definitions, call sites,
// from-imports and route candidates out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "extract/language.h"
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

// Reads the file at fs_path (the path's real bytes) and extracts it.
Result<FileExtraction> extract_file(const std::string& fs_path, Language language, std::string_view rel_path,
                                    std::string_view project);

// Extracts already-read UTF-8 source text.
Result<FileExtraction> extract_source(std::string_view source, Language language,
                                      std::string_view rel_path, std::string_view project);

}  // namespace mivora
