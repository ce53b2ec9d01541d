#pragma once
// Carry-less multiplication folding for CRC64-ECMA, shared by the 128-bit
// and 512-bit implementations.
//
// Data bytes load little-endian, so in a 128-bit register bit i holds the
// coefficient of x^(127-i): the low quadword holds the high-order half. A
// reflected 64x64 carry-less product gains one factor of x, which the
// constants absorb: folding a 128-bit value forward by d bits multiplies its
// low quadword by x^(d+63) mod P and its high quadword by x^(d-1) mod P.

#include <immintrin.h>

#include <cstring>

#include "keltan/common/checksum/crc_math.h"
#include "keltan/common/checksum/crc_polys.h"

#define KELTAN_CRC64_TARGET __attribute__((target("sse4.1,pclmul")))

namespace keltan::crc64 {

using keltan::crc::kCrc64EcmaPoly;
using keltan::crc::x_pow_mod;

struct FoldKey {
    uint64_t lo;  // multiplies the low quadword
    uint64_t hi;  // multiplies the high quadword
};

template <size_t Bits>
constexpr FoldKey fold_key = {x_pow_mod<uint64_t>(Bits + 63, kCrc64EcmaPoly),
                              x_pow_mod<uint64_t>(Bits - 1, kCrc64EcmaPoly)};

constexpr uint64_t reverse_bits(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// floor(x^128 / P) without its x^64 term, bit-reflected, for the Barrett
// reduction: long division in the normal bit order.
constexpr uint64_t barrett_mu() {
    const uint64_t poly = reverse_bits(kCrc64EcmaPoly);
    uint64_t window = poly, quotient = 0;
    for (int k = 63; k >= 0; --k) {
        bool lead = window >> 63;
        window <<= 1;
        if (lead) quotient |= uint64_t(1) << k, window ^= poly;
    }
    return reverse_bits(quotient);
}

// Byte shuffles: at offset 16 + t it moves bytes t..15 down to 0..15-t; at
// offset t it moves bytes 0..t-1 up to 16-t..15. Other bytes become 0.
alignas(16) inline constexpr uint8_t pshufb_shf_table[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

KELTAN_CRC64_TARGET inline __m128i key(const FoldKey& k) {
    return _mm_set_epi64x(static_cast<int64_t>(k.hi), static_cast<int64_t>(k.lo));
}

KELTAN_CRC64_TARGET inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// acc * x^d (with the key of d), XORed with `next`.
KELTAN_CRC64_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

KELTAN_CRC64_TARGET inline uint64_t lo64(__m128i v) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
KELTAN_CRC64_TARGET inline uint64_t hi64(__m128i v) {
    return static_cast<uint64_t>(_mm_extract_epi64(v, 1));
}

// U mod P for a 128-bit U, by Barrett reduction. The shifts by one undo
// the extra factor of x in each reflected product.
KELTAN_CRC64_TARGET inline uint64_t barrett(__m128i u) {
    const __m128i mu_poly =
        _mm_set_epi64x(static_cast<int64_t>(kCrc64EcmaPoly), static_cast<int64_t>(barrett_mu()));
    __m128i t = _mm_clmulepi64_si128(u, mu_poly, 0x00);
    uint64_t quotient = lo64(u) ^ (lo64(t) << 1);
    __m128i s = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(quotient)), mu_poly, 0x10);
    return hi64(u) ^ (hi64(s) << 1) ^ (lo64(s) >> 63);
}

// The raw register for a message whose bits are `acc`: acc * x^64 mod P.
KELTAN_CRC64_TARGET inline uint64_t reduce(__m128i acc) {
    constexpr uint64_t x127 = x_pow_mod<uint64_t>(127, kCrc64EcmaPoly);
    __m128i high_half = _mm_clmulepi64_si128(acc, _mm_cvtsi64_si128(static_cast<int64_t>(x127)), 0x00);
    return barrett(_mm_xor_si128(high_half, _mm_srli_si128(acc, 8)));
}

// CRCs of 1 to 15 bytes, from the inverted seed `reg`.
KELTAN_CRC64_TARGET inline uint64_t small(const uint8_t* p, size_t n, uint64_t reg) {
    if (n < 8) {
        // reg * x^(8n) + M * x^64 fits in 128 bits: place the seed and the
        // message so that the message ends at bit 64, and reduce.
        uint64_t w = 0;
        memcpy(&w, p, n);
        w ^= reg;
        size_t shift = 8 * (8 - n);
        return ~barrett(
            _mm_set_epi64x(static_cast<int64_t>(w >> (64 - shift)), static_cast<int64_t>(w << shift)));
    }
    alignas(16) uint8_t block[16] = {};
    uint8_t* start = block + 16 - n;
    memcpy(start, p, n);
    uint64_t head;
    memcpy(&head, start, 8);
    head ^= reg;
    memcpy(start, &head, 8);
    return ~reduce(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
}

// Folds in the whole 16-byte blocks after `p` and then the 1 to 15 trailing
// bytes, and returns the CRC. `acc` holds the data before `p`.
KELTAN_CRC64_TARGET inline uint64_t finish(__m128i acc, const uint8_t* p, const uint8_t* end) {
    const __m128i k128 = key(fold_key<128>);
    for (; end - p >= 16; p += 16) acc = fold(acc, k128, load(p));
    if (size_t tail = end - p) {
        // Shift the message left by `tail` bytes: the accumulator's first
        // bytes overflow into a block that is folded over 128 bits, its
        // other bytes join the tail, which ends the last 16 data bytes.
        __m128i up = load(pshufb_shf_table + tail);
        __m128i overflow = _mm_shuffle_epi8(acc, up);
        __m128i rest = _mm_shuffle_epi8(acc, load(pshufb_shf_table + 16 + tail));
        __m128i tail_bytes = _mm_andnot_si128(_mm_cmplt_epi8(up, _mm_setzero_si128()), load(end - 16));
        acc = fold(overflow, k128, _mm_or_si128(rest, tail_bytes));
    }
    return ~reduce(acc);
}

}  // namespace keltan::crc64
