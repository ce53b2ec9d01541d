#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/common/checksum/crc_polys.h"
#include "keltan/common/checksum/crc_table.h"

uint64_t crc64ecma_sw(const void* data, size_t nbytes, uint64_t crc) {
    static const keltan::crc::TableCRC<uint64_t> table(keltan::crc::kCrc64EcmaPoly);
    return ~table.update(data, nbytes, ~crc);
}

uint64_t crc64ecma_combine(uint64_t crc_a, uint64_t crc_b, size_t len_b) {
    // The inversions cancel: the CRC of B seeded with s differs from the
    // CRC of B seeded with 0 by s shifted over B.
    return crc_b ^ keltan::crc::shift_bytes(crc_a, len_b, keltan::crc::kCrc64EcmaPoly);
}
