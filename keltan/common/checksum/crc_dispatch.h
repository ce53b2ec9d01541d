#pragma once
// Chooses the CRC implementations for a set of processor features; start-up
// applies it to the running processor.

#include "keltan/common/checksum/crc32c.h"
#include "keltan/common/checksum/crc64ecma.h"

namespace keltan::crc {

struct CpuFeatures {
    bool sse = false;
    bool sse42 = false;
    bool pclmulqdq = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512vl = false;
    bool vpclmulqdq = false;
};

CpuFeatures detect_cpu_features();
crc32c_fn choose_crc32c(const CpuFeatures& cpu);
crc64ecma_fn choose_crc64ecma(const CpuFeatures& cpu);

}  // namespace keltan::crc
