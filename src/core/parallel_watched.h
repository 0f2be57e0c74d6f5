// A parallel-for whose calling thread watches the interrupt while the
// workers run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/interrupt.h"
#include "core/parallel.h"

namespace mivora {

// parallel_for(count, workers, fn) on threads of its own, while the calling
// thread (the only one that may ask the interrupt) polls. Once poll says stop,
// stopping is set: no further item starts, and fn should check it often to
// end the one it is in. False when stopped so.
template <class Fn>
bool parallel_for_watched(std::size_t count, std::size_t workers, InterruptPoll& poll, std::atomic<bool>& stopping,
                          Fn&& fn) {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;  // guarded by mutex
    std::exception_ptr failure;
    {
        std::jthread pool([&] {
            std::exception_ptr thrown;
            try {
                parallel_for(count, workers, [&](std::size_t i) {
                    if (!stopping.load(std::memory_order_relaxed)) fn(i);
                });
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                failure = std::move(thrown);
                ended = true;
            }
            ended_signal.notify_all();
        });
        // Declared after the pool, so unlocked before the pool is joined.
        std::unique_lock lock(mutex);
        while (!ended) {
            ended_signal.wait_for(lock, kInterruptCheckInterval);
            if (ended) break;
            lock.unlock();
            const bool stop = poll.stop();
            lock.lock();
            if (stop) {
                stopping.store(true, std::memory_order_relaxed);
                break;
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    return !stopping.load(std::memory_order_relaxed);
}

}  // namespace mivora
