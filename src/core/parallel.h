// A minimal parallel-for over std::thread: items are claimed from a shared
// atomic counter, so any number of workers gives the same per-item results.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mivora {

inline std::size_t default_worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Calls fn(i) for every i in [0, count) on up to `workers` threads, one of
// them the calling thread. No exception leaves a worker thread: the first one
// thrown stops the claiming of further items and is rethrown on the calling
// thread once every worker has finished.
template <class Fn>
void parallel_for(std::size_t count, std::size_t workers, Fn&& fn) {
    workers = std::max<std::size_t>(1, std::min(workers, count));
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto body = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
        } catch (...) {
            next.store(count, std::memory_order_relaxed);
            const std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        if (workers > 1) pool.reserve(workers - 1);
        for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(body);
        body();
    }  // joins
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mivora
