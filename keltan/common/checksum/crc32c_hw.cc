// CRC32C with the SSE4.2 CRC32 instruction. The instruction has a latency of
// three cycles but accepts one word per cycle, so the interleaved form runs
// three independent lanes and joins them with carry-less multiplication.
#include <immintrin.h>

#include <cstring>

#include "keltan/common/checksum/crc32c.h"
#include "keltan/common/checksum/crc_math.h"
#include "keltan/common/checksum/crc_polys.h"

#define KELTAN_CRC32C_TARGET __attribute__((target("sse4.2")))
#define KELTAN_CRC32C_CLMUL_TARGET __attribute__((target("sse4.2,pclmul")))

namespace {

using keltan::crc::kCrc32cPoly;
using keltan::crc::x_pow_mod;

KELTAN_CRC32C_TARGET inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// Bytes up to the next 8-byte boundary (at most `nbytes`).
KELTAN_CRC32C_TARGET inline uint32_t align_head(const uint8_t*& p, size_t& nbytes, uint32_t crc) {
    while (nbytes && reinterpret_cast<uintptr_t>(p) % 8) crc = _mm_crc32_u8(crc, *p++), --nbytes;
    return crc;
}

KELTAN_CRC32C_TARGET inline uint32_t words(const uint8_t*& p, size_t& nbytes, uint32_t crc) {
    uint64_t c = crc;
    for (; nbytes >= 8; p += 8, nbytes -= 8) c = _mm_crc32_u64(c, load64(p));
    return static_cast<uint32_t>(c);
}

// A lane's register is carried past the lanes after it by multiplying with
// x^(8 * distance - 33) mod P: the multiply's reflected product gains one
// factor of x, and the final CRC32 of the joined word another 32.
struct LaneJoin {
    uint64_t first;   // carries lane 0 over two lanes
    uint64_t second;  // carries lane 1 over one lane
};

template <size_t Lane>
constexpr LaneJoin lane_join = {x_pow_mod<uint32_t>(8 * 2 * Lane - 33, kCrc32cPoly),
                                x_pow_mod<uint32_t>(8 * Lane - 33, kCrc32cPoly)};

// The lane-joining constants, for lanes of 512, 256, 128 and 64 bytes.
constexpr LaneJoin crc32_merge_table_pclmulqdq[4] = {lane_join<512>, lane_join<256>, lane_join<128>,
                                                     lane_join<64>};

// One block of three lanes of `lane` bytes; the last word of lane 2 takes
// the carried registers of lanes 0 and 1.
KELTAN_CRC32C_CLMUL_TARGET inline uint32_t three_lanes(const uint8_t* p, size_t lane, const LaneJoin& join,
                                                       uint32_t crc) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    size_t i = 0;
    for (; i + 8 < lane; i += 8) {
        c0 = _mm_crc32_u64(c0, load64(p + i));
        c1 = _mm_crc32_u64(c1, load64(p + lane + i));
        c2 = _mm_crc32_u64(c2, load64(p + 2 * lane + i));
    }
    c0 = _mm_crc32_u64(c0, load64(p + i));
    c1 = _mm_crc32_u64(c1, load64(p + lane + i));
    __m128i k = _mm_set_epi64x(join.second, join.first);
    __m128i carried = _mm_xor_si128(_mm_clmulepi64_si128(_mm_cvtsi64_si128(c0), k, 0x00),
                                    _mm_clmulepi64_si128(_mm_cvtsi64_si128(c1), k, 0x10));
    uint64_t last = load64(p + 2 * lane + i) ^ static_cast<uint64_t>(_mm_cvtsi128_si64(carried));
    return static_cast<uint32_t>(_mm_crc32_u64(c2, last));
}

}  // namespace

KELTAN_CRC32C_TARGET uint32_t crc32c_hw_simple(const void* data, size_t nbytes, uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(data);
    crc = align_head(p, nbytes, crc);
    crc = words(p, nbytes, crc);
    while (nbytes--) crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

KELTAN_CRC32C_CLMUL_TARGET uint32_t crc32c_hw_portable(const void* data, size_t nbytes, uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(data);
    if (nbytes < 8) {
        while (nbytes--) crc = _mm_crc32_u8(crc, *p++);
        return crc;
    }
    if (reinterpret_cast<uintptr_t>(p) & 1) crc = _mm_crc32_u8(crc, *p), p += 1, nbytes -= 1;
    if (reinterpret_cast<uintptr_t>(p) & 2) {
        uint16_t h;
        memcpy(&h, p, 2);
        crc = _mm_crc32_u16(crc, h), p += 2, nbytes -= 2;
    }
    if (reinterpret_cast<uintptr_t>(p) & 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        crc = _mm_crc32_u32(crc, w), p += 4, nbytes -= 4;
    }
    for (; nbytes >= 3 * 512; p += 3 * 512, nbytes -= 3 * 512)
        crc = three_lanes(p, 512, crc32_merge_table_pclmulqdq[0], crc);
    for (int i = 1; i < 4; ++i) {
        size_t lane = 512 >> i;
        if (nbytes >= 3 * lane) {
            crc = three_lanes(p, lane, crc32_merge_table_pclmulqdq[i], crc);
            p += 3 * lane, nbytes -= 3 * lane;
        }
    }
    const uint8_t* end = p + nbytes;
    crc = words(p, nbytes, crc);
    if (nbytes) {
        // The tail is the top bytes of the word that ends with the data;
        // the bytes before it were counted already.
        uint64_t tail = load64(end - 8) >> (8 * (8 - nbytes));
        if (nbytes & 4) crc = _mm_crc32_u32(crc, static_cast<uint32_t>(tail)), tail >>= 32;
        if (nbytes & 2) crc = _mm_crc32_u16(crc, static_cast<uint16_t>(tail)), tail >>= 16;
        if (nbytes & 1) crc = _mm_crc32_u8(crc, static_cast<uint8_t>(tail));
    }
    return crc;
}

uint32_t crc32c_hw(const void* data, size_t nbytes, uint32_t crc) {
    return crc32c_hw_portable(data, nbytes, crc);
}
