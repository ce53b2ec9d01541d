/*
 * Computes CRC-64/XZ with 128-bit folding. Inputs of 16 bytes or more are folded into one
 * accumulator that finish reduces, with eight accumulators in parallel from 256 bytes up; shorter
 * ones go to small.
 */
#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/common/checksum/crc64ecma_fold.h"

using namespace keltan::crc64;

namespace {

// Eight 128-bit accumulators over 128-byte blocks keep eight multiplies in
// flight; they are then folded into the last one.
KELTAN_CRC64_TARGET __m128i fold_eight_lanes(const uint8_t*& p, const uint8_t* end, __m128i first) {
    __m128i acc[8];
    acc[0] = first;
    for (int i = 1; i < 8; ++i) acc[i] = load(p + 16 * i);
    // Advances the caller's pointer, so finish resumes at the first byte not yet folded.
    p += 128;
    const __m128i k1024 = key(fold_key<1024>);
    for (; end - p >= 128; p += 128)
        for (int i = 0; i < 8; ++i) acc[i] = fold(acc[i], k1024, load(p + 16 * i));
    const __m128i join[7] = {key(fold_key<896>), key(fold_key<768>), key(fold_key<640>), key(fold_key<512>),
                             key(fold_key<384>), key(fold_key<256>), key(fold_key<128>)};
    __m128i result = acc[7];
    // acc[0] lies seven 16-byte blocks before acc[7], hence the 896-bit key; each later one is 128
    // bits nearer.
    for (int i = 0; i < 7; ++i) result = fold(acc[i], join[i], result);
    return result;
}

}  // namespace

KELTAN_CRC64_TARGET uint64_t crc64ecma_hw_sse128(const void* data, size_t nbytes, uint64_t crc) {
    if (!data || nbytes == 0) return crc;
    auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + nbytes;
    if (nbytes < 16) return small(p, nbytes, ~crc);
    __m128i acc = _mm_xor_si128(load(p), _mm_cvtsi64_si128(static_cast<int64_t>(~crc)));
    if (nbytes >= 256)
        acc = fold_eight_lanes(p, end, acc);
    else
        p += 16;
    return finish(acc, p, end);
}
