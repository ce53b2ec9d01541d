#include "keltan/common/checksum/crc_dispatch.h"

// Constant-initialised to the portable functions, so that a CRC taken by
// another start-up constructor before crc_init runs is still right.
crc32c_fn crc32c_auto = crc32c_sw;
crc64ecma_fn crc64ecma_auto = crc64ecma_sw;

uint64_t crc64ecma_hw(const void* data, size_t nbytes, uint64_t crc) {
    return crc64ecma_auto(data, nbytes, crc);
}

namespace keltan::crc {

CpuFeatures detect_cpu_features() {
    __builtin_cpu_init();
    CpuFeatures cpu;
    cpu.sse = __builtin_cpu_supports("sse");
    cpu.sse42 = __builtin_cpu_supports("sse4.2");
    cpu.pclmulqdq = __builtin_cpu_supports("pclmul");
    cpu.avx512f = __builtin_cpu_supports("avx512f");
    cpu.avx512dq = __builtin_cpu_supports("avx512dq");
    cpu.avx512vl = __builtin_cpu_supports("avx512vl");
    cpu.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
    return cpu;
}

crc32c_fn choose_crc32c(const CpuFeatures& cpu) {
    if (cpu.sse42 && cpu.pclmulqdq) return crc32c_hw;
    if (cpu.sse42) return crc32c_hw_simple;
    return crc32c_sw;
}

crc64ecma_fn choose_crc64ecma(const CpuFeatures& cpu) {
    if (cpu.avx512f && cpu.avx512dq && cpu.avx512vl && cpu.vpclmulqdq) return crc64ecma_hw_avx512;
    // Every processor with PCLMULQDQ also has the SSSE3/SSE4.1 shuffles used.
    if (cpu.sse && cpu.pclmulqdq) return crc64ecma_hw_sse128;
    return crc64ecma_sw;
}

}  // namespace keltan::crc

__attribute__((constructor)) static void crc_init() {
    auto cpu = keltan::crc::detect_cpu_features();
    crc32c_auto = keltan::crc::choose_crc32c(cpu);
    crc64ecma_auto = keltan::crc::choose_crc64ecma(cpu);
}
