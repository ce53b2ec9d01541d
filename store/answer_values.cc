/*
 * Parses a whole text as an unsigned 64-bit decimal, then applies the range of the wanted value,
 * writing the output only on success.
 */
#include "store/answer_values.h"

#include "keltan/net/http/digits.h"

namespace keltan::objstore_from_keltan {
namespace {

// The whole text as a decimal number that fits 64 bits.
bool read_whole_decimal(std::string_view text, uint64_t* value) {
    size_t digits = 0;
    return keltan::net::http::read_decimal(text, value, &digits) == keltan::net::http::Digits::ok &&
           digits == text.size();
}

}  // namespace

bool read_object_size(std::string_view text, int64_t* size) {
    uint64_t value = 0;
    // Compared while still unsigned: a value of 2^63 or more is refused before the cast could make
    // it negative.
    if (!read_whole_decimal(text, &value) || value > uint64_t(kMaxObjectSize)) return false;
    *size = int64_t(value);
    return true;
}

bool read_crc64(std::string_view text, uint64_t* crc) {
    uint64_t value = 0;
    if (!read_whole_decimal(text, &value)) return false;
    *crc = value;
    return true;
}

}  // namespace keltan::objstore_from_keltan
