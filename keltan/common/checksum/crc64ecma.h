#pragma once
// CRC-64/XZ: the ECMA-182 polynomial, reflected, with the register inverted
// on entry and on exit. Continue a CRC by passing the previous result as
// `crc`; the CRC of nothing is 0.

#include <cstddef>
#include <cstdint>

using crc64ecma_fn = uint64_t (*)(const void* data, size_t nbytes, uint64_t crc);

// Points at the fastest implementation this processor supports.
extern crc64ecma_fn crc64ecma_auto;

// Slicing by 8 over lookup tables; runs everywhere.
uint64_t crc64ecma_sw(const void* data, size_t nbytes, uint64_t crc);
// Carry-less multiplication folding: needs PCLMULQDQ (and SSE4.1), or for
// the 512-bit one AVX512F/DQ/VL and VPCLMULQDQ.
uint64_t crc64ecma_hw_sse128(const void* data, size_t nbytes, uint64_t crc);
uint64_t crc64ecma_hw_avx512(const void* data, size_t nbytes, uint64_t crc);
// Calls through crc64ecma_auto.
uint64_t crc64ecma_hw(const void* data, size_t nbytes, uint64_t crc);

// The CRC of A then B from the CRC of A and the CRC of B alone (`len_b`
// bytes, seed 0).
uint64_t crc64ecma_combine(uint64_t crc_a, uint64_t crc_b, size_t len_b);
