#pragma once
// CRC32C (Castagnoli, reflected). The functions update the raw register:
// no inversion on entry or exit, so the standard CRC-32C of a message is
// ~crc32c(data, len, 0xFFFFFFFF).

#include <cstddef>
#include <cstdint>

using crc32c_fn = uint32_t (*)(const void* data, size_t nbytes, uint32_t crc);

// Points at the fastest implementation this processor supports.
extern crc32c_fn crc32c_auto;

// Slicing by 8 over lookup tables; runs everywhere.
uint32_t crc32c_sw(const void* data, size_t nbytes, uint32_t crc);
// The implementations below need SSE4.2 (and PCLMULQDQ for the interleaved
// one); calling them on a processor without it faults.
uint32_t crc32c_hw_simple(const void* data, size_t nbytes, uint32_t crc);
uint32_t crc32c_hw_portable(const void* data, size_t nbytes, uint32_t crc);
uint32_t crc32c_hw(const void* data, size_t nbytes, uint32_t crc);

// The register after A then B, given the register after A (`crc_a`) and the
// register after B alone started from 0 (`crc_b`, `len_b` bytes).
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, size_t len_b);
