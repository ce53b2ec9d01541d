/*
 * Table-driven CRC32C, and the joining of registers computed separately; neither inverts anything.
 */
#include "keltan/common/checksum/crc32c.h"
#include "keltan/common/checksum/crc_polys.h"
#include "keltan/common/checksum/crc_table.h"

uint32_t crc32c_sw(const void* data, size_t nbytes, uint32_t crc) {
    static const keltan::crc::TableCRC<uint32_t> table(keltan::crc::kCrc32cPoly);
    return table.update(data, nbytes, crc);
}

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, size_t len_b) {
    // The register is linear in its start value, so crc_a carried over len_b zero bytes simply
    // XORs in.
    return crc_b ^ keltan::crc::shift_bytes(crc_a, len_b, keltan::crc::kCrc32cPoly);
}
