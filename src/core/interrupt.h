// Interrupt: how long work on the calling thread learns that its caller wants
// it stopped (the module boundary fills it with the interpreter's signal check).
#pragma once

#include <chrono>

namespace mivora {

struct Interrupt {
    // Asked on the calling thread only; true when the work must stop. Null
    // means the work is never interrupted.
    bool (*requested)(void* context) = nullptr;
    void* context = nullptr;
};

// Longest time between two checks while work runs on the calling thread.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

// Cheap enough to call in any loop (a read of the monotonic clock): asks the
// Interrupt at most once per kInterruptCheckInterval, and keeps answering true once it has said so
// (the caller's pending exception must be asked for only once).
class InterruptPoll {
public:
    explicit InterruptPoll(const Interrupt& interrupt) : interrupt_(interrupt) {}

    // Asks now, whatever the time since the last check.
    bool stop_now() {
        if (!stopped_ && interrupt_.requested) stopped_ = interrupt_.requested(interrupt_.context);
        last_check_ = std::chrono::steady_clock::now();
        return stopped_;
    }

    bool stop() {
        if (stopped_ || !interrupt_.requested) return stopped_;
        if (std::chrono::steady_clock::now() - last_check_ < kInterruptCheckInterval) return false;
        return stop_now();
    }

private:
    Interrupt interrupt_;
    std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
    bool stopped_ = false;
};

}  // namespace mivora
