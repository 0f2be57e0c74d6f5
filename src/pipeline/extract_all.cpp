#include "pipeline/extract_all.h"

#include "core/parallel.h"

namespace mivora {

Result<std::vector<FileExtraction>> extract_all(std::span<const WalkedFile> files, std::string_view project,
                                                std::size_t workers) {
    std::vector<Result<FileExtraction>> slots(files.size());
    parallel_for(files.size(), workers, [&](std::size_t i) { slots[i] = extract_file(files[i], project); });

    std::vector<FileExtraction> extractions;
    extractions.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot) return std::unexpected(std::move(slot.error()));
        extractions.push_back(std::move(*slot));
    }
    return extractions;
}

}  // namespace mivora
