// The parallel stage of an indexing run: every listed file extracted on the
// worker threads, outcomes gathered in walk order.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "extract/extract.h"
#include "pipeline/extraction_cache.h"
#include "walk/repository_walk.h"

namespace mivora {

// Called on the calling thread with each file's index and extraction, in walk
// order, as soon as that file and every file before it have been extracted
// successfully; it may take what it needs out of the extraction.
using ExtractionConsumer = std::function<void(std::size_t index, FileExtraction& extraction)>;

// Every file is extracted before failure is decided; the first failed file in
// walk order gives the error, so the outcome does not depend on timing. While
// the workers run, the calling thread hands finished extractions to consume
// (none from the first failed file on) and asks interrupt at least every
// kInterruptCheckInterval: once it answers yes, the workers take no further
// file and the result is an Interrupted error. An exception thrown while
// extracting is rethrown on the calling thread after the workers have ended.
// read_metas, when given, receives one entry per file, in walk order: the
// metadata of the descriptor the file was read through (for a file the
// cache vouches for unread, its metadata now).
// cache, when given, must have begun a run of project: a file whose
// extraction it keeps is not parsed again when it was not written to since,
// or holds the same bytes; once every file is extracted, the cache holds
// this run's files.
// failed, when given, makes a file that cannot be extracted no failure: it
// is listed there with its error (in walk order), gets an empty extraction,
// is not handed to consume and is not kept by the cache.
using FileFailure = std::pair<std::size_t, CoreError>;
Result<std::vector<FileExtraction>> extract_all(std::span<const WalkedFile> files, std::string_view project,
                                                std::size_t workers, const Interrupt& interrupt = {},
                                                const ExtractionConsumer& consume = {},
                                                std::vector<FileMeta>* read_metas = nullptr,
                                                ExtractionCache* cache = nullptr,
                                                std::vector<FileFailure>* failed = nullptr);

}  // namespace mivora
