#pragma once
// The reflected polynomials, without their top term.

#include <cstdint>

namespace keltan::crc {
// Castagnoli, 0x1EDC6F41 bit-reflected.
inline constexpr uint32_t kCrc32cPoly = 0x82F63B78;
// ECMA-182, 0x42F0E1EBA9EA3693 bit-reflected.
inline constexpr uint64_t kCrc64EcmaPoly = 0xC96C5795D7870F42;
}  // namespace keltan::crc
