// Letting go of a large resource off the caller's path: freeing a big graph
// or the blocks of a replaced file takes tens to hundreds of milliseconds
// that the caller need not wait for.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace mivora {

// Moves owned (a movable RAII owner: a file descriptor, a unique_ptr) into a
// detached thread that drops it at once; when no thread can be had, it is
// dropped here. What it owns must need nothing of the caller's any more.
template <class Owned>
void release_in_background(Owned owned) {
    try {
        std::thread([held = std::move(owned)]() mutable { Owned gone = std::move(held); }).detach();
    } catch (const std::system_error&) {
        // The lambda, and what it held, ended here.
    }
}

}  // namespace mivora
