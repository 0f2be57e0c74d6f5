// Syntax-tree extraction: one source file in, definitions, call sites,
// from-imports and route candidates out.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "extract/language.h"
#include "extract/records.h"

namespace mivora {

// Reads the file at fs_path (the path's real bytes) and extracts it;
// read_meta, when given, receives the metadata of the descriptor it was read
// through.
Result<FileExtraction> extract_file(const std::string& fs_path, Language language, std::string_view rel_path,
                                    std::string_view project, FileMeta* read_meta = nullptr);

// Extracts already-read UTF-8 source text.
Result<FileExtraction> extract_source(std::string_view source, Language language,
                                      std::string_view rel_path, std::string_view project);

}  // namespace mivora
