/*
 * Computes CRC-64/XZ by folding the message 128 bytes, or from 512 bytes up 256 bytes, at a time
 * through 512-bit registers. The accumulators hold a shorter message with the same remainder, so
 * each stage only narrows them: four registers to two, then join_lanes to one 128-bit value.
 * finish folds in what is left after `p` and reduces to the CRC.
 */
#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/common/checksum/crc64ecma_fold.h"

#define KELTAN_CRC64_AVX512_TARGET \
    __attribute__((target("sse4.1,pclmul,avx512f,avx512dq,avx512vl,vpclmulqdq")))

using namespace keltan::crc64;

namespace {

// Four 128-bit lanes per register, each folded as in the 128-bit method.
KELTAN_CRC64_AVX512_TARGET inline __m512i fold512(__m512i acc, __m512i k, __m512i next) {
    // Truth table 0x96 is a three-way XOR.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                     _mm512_clmulepi64_epi128(acc, k, 0x11), next, 0x96);
}

KELTAN_CRC64_AVX512_TARGET inline __m512i load512(const uint8_t* p) {
    return _mm512_loadu_si512(p);
}

KELTAN_CRC64_AVX512_TARGET inline __m512i broadcast(const FoldKey& k) {
    return _mm512_broadcast_i64x2(key(k));
}

KELTAN_CRC64_AVX512_TARGET inline __m512i four_keys(const FoldKey& a, const FoldKey& b, const FoldKey& c,
                                                    const FoldKey& d) {
    return _mm512_set_epi64(d.hi, d.lo, c.hi, c.lo, b.hi, b.lo, a.hi, a.lo);
}

KELTAN_CRC64_AVX512_TARGET inline __m512i all_lanes(const FoldKey& k) {
    return four_keys(k, k, k, k);
}

// Folds the eight lanes of `first` and `second` (message order) into one.
KELTAN_CRC64_AVX512_TARGET inline __m128i join_lanes(__m512i first, __m512i second) {
    // A key's distance is the gap to the last lane of `second`: lane 0 of `first` lies seven lanes
    // ahead, 7 * 128 = 896 bits.
    const __m512i k_first = four_keys(fold_key<896>, fold_key<768>, fold_key<640>, fold_key<512>);
    // The last lane is already in place: its zero key adds nothing.
    const __m512i k_second = four_keys(fold_key<384>, fold_key<256>, fold_key<128>, FoldKey{0, 0});
    // Mask 0xC0 keeps only quadwords 6 and 7, the last lane, which enters unfolded; the other
    // lanes of `second` are folded on the next line.
    __m512i sum = fold512(first, k_first, _mm512_maskz_mov_epi64(0xC0, second));
    sum = fold512(second, k_second, sum);
    __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xf, sum, 0),
                                      _mm512_maskz_extracti64x4_epi64(0xf, sum, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}

}  // namespace

KELTAN_CRC64_AVX512_TARGET uint64_t crc64ecma_hw_avx512(const void* data, size_t nbytes, uint64_t crc) {
    // The 128-bit version also settles null and empty input, so the loads below have at least 256
    // bytes.
    if (!data || nbytes < 256) return crc64ecma_hw_sse128(data, nbytes, crc);
    auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + nbytes;
    // The inverted seed goes into the lowest quadword, which holds the first eight message bytes.
    const __m512i seed = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<int64_t>(~crc));
    const __m512i k1024 = all_lanes(fold_key<1024>);
    __m512i a = _mm512_xor_si512(load512(p), seed), b = load512(p + 64);
    if (nbytes >= 512) {
        __m512i c = load512(p + 128), d = load512(p + 192);
        const __m512i k2048 = all_lanes(fold_key<2048>);
        for (p += 256; end - p >= 256; p += 256) {
            a = fold512(a, k2048, load512(p));
            b = fold512(b, k2048, load512(p + 64));
            c = fold512(c, k2048, load512(p + 128));
            d = fold512(d, k2048, load512(p + 192));
        }
        // a and b lie 128 bytes (1024 bits) ahead of c and d. For 700 bytes, 444 remain after the
        // first load and 188 after one round; the loop below takes 128 and finish the last 60.
        a = fold512(a, k1024, c);
        b = fold512(b, k1024, d);
    } else {
        p += 128;
    }
    for (; end - p >= 128; p += 128) {
        a = fold512(a, k1024, load512(p));
        b = fold512(b, k1024, load512(p + 64));
    }
    return finish(join_lanes(a, b), p, end);
}
