// A 128-bit hash of file contents: tells whether a file read again holds
// the same bytes as before, without keeping the bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivora {

struct ContentHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const ContentHash&) const = default;
};

// Not cryptographic: two different texts that happen to share a hash are
// out of reach by accident (2^-128), not against someone crafting them.
// Fast (several GB/s), so that hashing a tree costs little next to parsing it.
ContentHash content_hash(std::string_view bytes);

}  // namespace mivora
