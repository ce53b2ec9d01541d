#pragma once
// Rounding of byte positions to whole pages or units, saturating at the top
// of the 64-bit range instead of wrapping.

#include <cstdint>

namespace keltan::fs {

inline uint64_t round_down(uint64_t x, uint64_t unit) {
    return x / unit * unit;
}

inline uint64_t round_up_saturated(uint64_t x, uint64_t unit) {
    uint64_t down = round_down(x, unit);
    if (down == x) return x;
    return down > UINT64_MAX - unit ? round_down(UINT64_MAX, unit) : down + unit;
}

}  // namespace keltan::fs
