// The parallel stage of an indexing run: every listed file extracted on the
// worker threads, outcomes gathered in walk order.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "extract/extract.h"

namespace mivora {

// Every file is extracted before failure is decided; the first failed file in
// walk order gives the error, so the outcome does not depend on timing.
Result<std::vector<FileExtraction>> extract_all(std::span<const WalkedFile> files, std::string_view project,
                                                std::size_t workers);

}  // namespace mivora
