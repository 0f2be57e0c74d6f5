// An open-addressing hash index of positions into a list whose entries hold
// their own keys: one flat array, no allocation per entry, so filling and
// dropping a large index costs little. The caller hashes keys and compares
// the key at a position; the index never sees the keys themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mivora {

class PositionIndex {
public:
    // The position whose key hashes to hash and satisfies is_key, if any.
    template <class IsKey>
    std::optional<std::uint32_t> find(std::uint64_t hash, IsKey is_key) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            if ((slot >> 32) == tag && is_key(position_of(slot))) return position_of(slot);
        }
    }

    // Enters position under hash unless a position with an equal key is
    // there already. Returns the position now indexed and whether it is new.
    template <class IsKey>
    std::pair<std::uint32_t, bool> insert(std::uint64_t hash, std::uint32_t position, IsKey is_key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                slots_[i] = (tag << 32) | (std::uint64_t{position} + 1);
                ++count_;
                return {position, true};
            }
            if ((slot >> 32) == tag && is_key(position_of(slot))) return {position_of(slot), false};
        }
    }

    // Room for count positions in all without growing.
    void reserve(std::size_t count) {
        std::size_t size = slots_.empty() ? 64 : slots_.size();
        while (count * 2 > size) size *= 2;
        if (size > slots_.size()) rehash(size);
    }

private:
    // The upper half of the hash both picks the first slot and is kept in
    // the slot, so growing needs no key hashed again.
    static std::uint64_t tag_of(std::uint64_t hash) { return hash >> 32; }
    static std::uint32_t position_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

    void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

    void rehash(std::size_t size) {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(size, 0);
        mask_ = slots_.size() - 1;
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::size_t i = (slot >> 32) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<std::uint64_t> slots_;  // tag << 32 | position + 1; 0 is empty
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace mivora
