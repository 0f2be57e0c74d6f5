#include "pipeline/extract_all.h"

#include <atomic>
#include <memory>
#include <thread>

#include "core/parallel.h"

namespace mivora {

Result<std::vector<FileExtraction>> extract_all(std::span<const WalkedFile> files, std::string_view project,
                                                std::size_t workers, const ExtractionConsumer& consume) {
    const std::size_t count = files.size();
    std::vector<Result<FileExtraction>> slots(count);
    const auto ready = std::make_unique<std::atomic<bool>[]>(count);

    // The pool runs on its own threads so that this thread can consume
    // finished files meanwhile; the jthread joins before the slots go away.
    {
        std::jthread pool([&] {
            parallel_for(count, workers, [&](std::size_t i) {
                slots[i] = extract_file(files[i], project);
                ready[i].store(true, std::memory_order_release);
                ready[i].notify_one();
            });
        });
        bool consuming = static_cast<bool>(consume);
        for (std::size_t i = 0; i < count; ++i) {
            ready[i].wait(false, std::memory_order_acquire);
            if (!consuming) continue;
            if (!slots[i]) {
                consuming = false;
                continue;
            }
            consume(i, *slots[i]);
        }
    }

    std::vector<FileExtraction> extractions;
    extractions.reserve(count);
    for (auto& slot : slots) {
        if (!slot) return std::unexpected(std::move(slot.error()));
        extractions.push_back(std::move(*slot));
    }
    return extractions;
}

}  // namespace mivora
