// How an enrichment pass ends: no pass can fail, but every pass stops early
// once the run it belongs to is interrupted.
#pragma once

#include <cstdint>

namespace mivora {

enum class PassEnd : std::uint8_t {
    Finished,
    Interrupted,  // stopped part way: the graph is incomplete and must not be written
};

}  // namespace mivora
