// The content hash: two 64-bit lanes, each folding 16 bytes per step through
// a 64x64->128-bit multiply.
#include "core/content_hash.h"

#include <cstring>

namespace mivora {
namespace {

constexpr std::uint64_t kSeeds[4] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL,
                                     0x589965cc75374cc3ULL};

// The two halves of the full product folded together: every input bit
// reaches many output bits.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load64(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

ContentHash content_hash(std::string_view bytes) {
    const std::uint64_t length = bytes.size();
    std::uint64_t low = kSeeds[0] ^ length;
    std::uint64_t high = kSeeds[1] ^ (length * kSeeds[2]);
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    const auto step = [&](std::uint64_t first, std::uint64_t second) {
        low = fold_multiply(first ^ kSeeds[0] ^ low, second ^ kSeeds[1]);
        high = fold_multiply(second ^ kSeeds[2] ^ high, first ^ kSeeds[3]) + (low >> 17);
    };
    for (; left >= 16; at += 16, left -= 16) step(load64(at), load64(at + 8));
    if (left > 0) {
        char tail[16] = {};
        std::memcpy(tail, at, left);
        step(load64(tail), load64(tail + 8) ^ (std::uint64_t{left} << 56));
    }
    const std::uint64_t mixed_low = fold_multiply(low ^ kSeeds[3], high ^ kSeeds[0] ^ length);
    const std::uint64_t mixed_high = fold_multiply(high ^ kSeeds[1], low ^ kSeeds[2]);
    return ContentHash{mixed_low, mixed_high ^ mixed_low};
}

}  // namespace mivora
