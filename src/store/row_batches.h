// Rows handed from the thread that prepares them (sorting keys, encoding
// values) to the thread that owns the database, in bounded batches, so both
// halves of a large write run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/tables.h"

namespace mivora {

// Rows of one table: keys and values back to back in one buffer.
struct RowBatch {
    StoreTable table = StoreTable::Nodes;
    std::string bytes;
    std::vector<std::uint32_t> ends;  // end of each key, then of its value

    std::size_t rows() const { return ends.size() / 2; }
    std::string_view key(std::size_t row) const { return slice(row == 0 ? 0 : ends[row * 2 - 1], ends[row * 2]); }
    std::string_view value(std::size_t row) const { return slice(ends[row * 2], ends[row * 2 + 1]); }

    void add(std::string_view key_bytes, std::string_view value_bytes) {
        add_encoded(key_bytes, [&](std::string& out) { out.append(value_bytes); });
    }
    // A row whose value encode appends to the buffer: no copy in between.
    template <class Encode>
    void add_encoded(std::string_view key_bytes, Encode encode) {
        bytes.append(key_bytes);
        ends.push_back(static_cast<std::uint32_t>(bytes.size()));
        encode(bytes);
        ends.push_back(static_cast<std::uint32_t>(bytes.size()));
    }

private:
    std::string_view slice(std::uint32_t begin, std::uint32_t end) const {
        return std::string_view(bytes).substr(begin, end - begin);
    }
};

// One producer, one consumer. The producer blocks while kMaxQueued batches
// wait; either side may stop the other.
class BatchQueue {
public:
    static constexpr std::size_t kMaxQueued = 16;

    // False when the consumer has given up: the batch is dropped.
    bool push(RowBatch&& batch) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return cancelled_ || queued_.size() < kMaxQueued; });
        if (cancelled_) return false;
        queued_.push_back(std::move(batch));
        ready_.notify_one();
        return true;
    }

    // The next batch, or nothing once the producer has closed the queue and
    // every batch has been taken, or when give_up() says so; it is asked,
    // without the queue's lock, every interval while the wait lasts.
    template <class GiveUp>
    std::optional<RowBatch> pop(GiveUp give_up, std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex_);
        while (!closed_ && queued_.empty()) {
            if (ready_.wait_for(lock, interval, [&] { return closed_ || !queued_.empty(); })) break;
            lock.unlock();
            const bool giving_up = give_up();
            lock.lock();
            if (giving_up) return std::nullopt;
        }
        if (queued_.empty()) return std::nullopt;
        RowBatch batch = std::move(queued_.front());
        queued_.pop_front();
        space_.notify_one();
        return batch;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        space_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<RowBatch> queued_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace mivora
