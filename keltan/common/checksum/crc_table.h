#pragma once
// Slicing-by-8 software CRC shared by the CRC32C and CRC64-ECMA fallbacks.

#include <cstdint>
#include <cstring>
#include <memory>

#include "keltan/common/checksum/crc_math.h"

namespace keltan::crc {

// Eight tables of 256 entries: table 0 advances the register by one byte,
// table k by one byte followed by k zero bytes.
template <typename T>
class TableCRC {
public:
    explicit TableCRC(T poly) : _tables(new T[8][256]) {
        for (unsigned b = 0; b < 256; ++b) _tables[0][b] = byte_step<T>(b, poly);
        for (int k = 1; k < 8; ++k)
            for (unsigned b = 0; b < 256; ++b) {
                T prev = _tables[k - 1][b];
                _tables[k][b] = (prev >> 8) ^ _tables[0][prev & 0xff];
            }
    }

    // Advances the raw register `crc` over the bytes.
    T update(const void* data, size_t nbytes, T crc) const {
        auto* p = static_cast<const uint8_t*>(data);
        auto* end = p + nbytes;
        while (p < end && reinterpret_cast<uintptr_t>(p) % 8) crc = byte(crc, *p++);
        for (; end - p >= 8; p += 8) {
            uint64_t word;
            memcpy(&word, p, 8);
            word ^= crc;
            crc = 0;
            for (int i = 0; i < 8; ++i) crc ^= _tables[7 - i][(word >> (8 * i)) & 0xff];
        }
        while (p < end) crc = byte(crc, *p++);
        return crc;
    }

private:
    T byte(T crc, uint8_t b) const { return (crc >> 8) ^ _tables[0][(crc ^ b) & 0xff]; }

    std::unique_ptr<T[][256]> _tables;
};

}  // namespace keltan::crc
