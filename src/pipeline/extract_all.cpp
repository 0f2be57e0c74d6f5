// Extraction of every listed file on the worker threads, gathered in walk order.
#include "pipeline/extract_all.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/content_hash.h"
#include "core/fs.h"
#include "core/parallel.h"

namespace mivora {
namespace {

// What the workers tell the calling thread: which slots are filled, whether
// the pool has ended (normally, stopped, or by an exception).
struct Progress {
    explicit Progress(std::size_t count) : ready(std::make_unique<bool[]>(count)) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<bool[]> ready;  // guarded by mutex
    bool pool_done = false;         // guarded by mutex
    std::exception_ptr failure;     // set before pool_done
    std::atomic<bool> stop{false};  // workers take no further file once set

    void mark_ready(std::size_t i) {
        {
            const std::lock_guard lock(mutex);
            ready[i] = true;
        }
        changed.notify_all();
    }
    void mark_done(std::exception_ptr thrown) {
        {
            const std::lock_guard lock(mutex);
            failure = std::move(thrown);
            pool_done = true;
        }
        changed.notify_all();
    }
    // Waits until slot i is filled (true) or the pool has ended without
    // filling it (false), or the interrupt asks to stop (false, stop set).
    bool wait_for(std::size_t i, InterruptPoll& poll) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (ready[i]) return true;
            if (pool_done) return false;
            changed.wait_for(lock, kInterruptCheckInterval);
            if (ready[i]) return true;
            lock.unlock();
            const bool stopping = poll.stop();
            lock.lock();
            if (stopping) {
                stop.store(true, std::memory_order_relaxed);
                return false;
            }
        }
    }
};

// One file through the cache: the kept extraction (a copy, since the run
// takes its texts) when the file was not written to or holds the same bytes,
// else a parse; update says which, for the cache to keep.
Result<FileExtraction> extract_through_cache(const WalkedFile& file, std::string_view project,
                                             const ExtractionCache& cache, FileMeta& meta, FileUpdate& update) {
    const CachedExtraction* kept = cache.find(file.rel_path, file.language);
    if (kept) {
        if (const auto now = stat_path(file.fs_path); now && ExtractionCache::unchanged(*kept, *now)) {
            meta = *now;
            update.use = CacheUse::Unchanged;
            return kept->extraction;
        }
    }
    auto source = read_file_utf8(file.fs_path, &meta);
    if (!source) return std::unexpected(std::move(source.error()));
    update.identity = meta;
    update.hash = content_hash(*source);
    if (kept && kept->hash == update.hash) {
        update.use = CacheUse::SameBytes;
        return kept->extraction;
    }
    auto extraction = extract_source(*source, file.language, file.rel_path, project);
    if (!extraction) return extraction;
    update.use = CacheUse::Parsed;
    update.parsed = *extraction;
    return extraction;
}

}  // namespace

Result<std::vector<FileExtraction>> extract_all(std::span<const WalkedFile> files, std::string_view project,
                                                std::size_t workers, const Interrupt& interrupt,
                                                const ExtractionConsumer& consume,
                                                std::vector<FileMeta>* read_metas, ExtractionCache* cache,
                                                std::vector<FileFailure>* failed) {
    const std::size_t count = files.size();
    const std::int64_t started_ns = wall_clock_ns();
    std::vector<FileMeta> own_metas;
    if (cache && !read_metas) read_metas = &own_metas;
    if (read_metas) read_metas->assign(count, FileMeta{});
    std::vector<FileUpdate> updates(cache ? count : 0);
    std::vector<Result<FileExtraction>> slots(count);
    Progress progress(count);
    InterruptPoll poll(interrupt);

    // The pool runs on its own threads so that this thread can consume
    // finished files and watch for interrupts meanwhile; the jthread joins
    // before the slots go away.
    {
        std::jthread pool([&] {
            std::exception_ptr thrown;
            try {
                parallel_for(count, workers, [&](std::size_t i) {
                    if (progress.stop.load(std::memory_order_relaxed)) return;
                    if (cache)
                        slots[i] = extract_through_cache(files[i], project, *cache, (*read_metas)[i], updates[i]);
                    else
                        slots[i] = extract_file(files[i].fs_path, files[i].language, files[i].rel_path, project,
                                                read_metas ? &(*read_metas)[i] : nullptr);
                    progress.mark_ready(i);
                });
            } catch (...) {
                thrown = std::current_exception();
            }
            progress.mark_done(std::move(thrown));
        });
        bool consuming = static_cast<bool>(consume);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                if (!progress.wait_for(i, poll)) break;
                if (!consuming) continue;
                // Consuming may fall behind the workers, and then never waits.
                if (poll.stop()) {
                    progress.stop.store(true, std::memory_order_relaxed);
                    break;
                }
                if (!slots[i]) {
                    consuming = failed != nullptr;  // a failed file is skipped, or ends the consuming
                    continue;
                }
                consume(i, *slots[i]);
            }
        } catch (...) {
            progress.stop.store(true, std::memory_order_relaxed);  // the join need not wait for every file
            throw;
        }
    }
    if (progress.failure) std::rethrow_exception(progress.failure);
    if (poll.stop_now()) return std::unexpected(CoreError::interrupted());

    std::vector<FileExtraction> extractions;
    extractions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i]) {
            extractions.push_back(std::move(*slots[i]));
        } else if (failed) {
            failed->emplace_back(i, std::move(slots[i].error()));
            extractions.emplace_back();
        } else {
            return std::unexpected(std::move(slots[i].error()));
        }
    }
    if (cache) {
        if (failed && !failed->empty()) {
            // The cache keeps only the files it could extract.
            std::vector<WalkedFile> extracted;
            std::vector<FileUpdate> extracted_updates;
            extracted.reserve(count - failed->size());
            extracted_updates.reserve(count - failed->size());
            std::size_t next_failed = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (next_failed < failed->size() && (*failed)[next_failed].first == i) {
                    ++next_failed;
                    continue;
                }
                extracted.push_back(files[i]);
                extracted_updates.push_back(std::move(updates[i]));
            }
            cache->commit(extracted, std::move(extracted_updates), started_ns);
        } else {
            cache->commit(files, std::move(updates), started_ns);
        }
    }
    return extractions;
}

}  // namespace mivora
