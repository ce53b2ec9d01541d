#include "keltan/common/alog_formatter.h"

#include <algorithm>
#include <cstdio>

namespace {

// Writes the digits of `value` least significant first while room remains and
// returns where they start; the caller reverses them.
char* put_digits_reversed(ALogBuffer& buf, uint64_t value, unsigned bits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char* begin = buf.ptr;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    do {
        if (buf.size == 0) break;
        *buf.ptr++ = kDigits[bits ? value & mask : value % 10];
        --buf.size;
        value = bits ? value >> bits : value / 10;
    } while (value != 0);
    return begin;
}

// Pads the text written since `begin` up to the width, as far as the room allows.
void pad_to_width(ALogBuffer& buf, char* begin, ALogInteger x) {
    const uint32_t len = static_cast<uint32_t>(buf.ptr - begin);
    const uint32_t width = std::min<uint32_t>(x.width_, len + buf.size);
    char* end = move_and_fill(begin, buf.ptr, width, x.padding_);
    buf.size -= static_cast<uint32_t>(end - buf.ptr);
    buf.ptr = end;
}

// Spreads the digits of [begin, buf.ptr) apart with a "," between groups of three.
void insert_thousands(ALogBuffer& buf, char* begin) {
    const uint32_t ndigits = static_cast<uint32_t>(buf.ptr - begin);
    const uint32_t commas = ndigits ? (ndigits - 1) / 3 : 0;
    if (commas == 0 || commas > buf.size) return;
    char* src = buf.ptr;
    char* dst = buf.ptr + commas;
    buf.ptr = dst;
    buf.size -= commas;
    for (uint32_t n = 0; src != begin; ++n) {
        if (n && n % 3 == 0) *--dst = ',';
        *--dst = *--src;
    }
}

}  // namespace

char* move_and_fill(char* begin, char* end, uint32_t width, char fill) {
    const uint32_t len = static_cast<uint32_t>(end - begin);
    if (len >= width) return end;
    memmove(begin + (width - len), begin, len);
    memset(begin, fill, width - len);
    return begin + width;
}

void LogFormatter::put_integer(ALogBuffer& buf, uint64_t value) const {
    char* begin = put_digits_reversed(buf, value, 0);
    std::reverse(begin, buf.ptr);
}

void LogFormatter::put_integer_hbo(ALogBuffer& buf, ALogInteger x) const {
    char* begin = put_digits_reversed(buf, x.value, x.bits_);
    std::reverse(begin, buf.ptr);
    pad_to_width(buf, begin, x);
}

void LogFormatter::put_integer_dec(ALogBuffer& buf, ALogInteger x) const {
    const bool negative = x.signed_ && static_cast<int64_t>(x.value) < 0;
    char* begin = put_digits_reversed(buf, negative ? 0 - x.value : x.value, 0);
    char* digits_end = buf.ptr;
    if (negative) buf.put('-');
    std::reverse(begin, buf.ptr);
    if (x.thousands_) {
        // The digits sit after the sign; group only them.
        char* digits = buf.ptr - (digits_end - begin);
        insert_thousands(buf, digits);
    }
    pad_to_width(buf, begin, x);
}

void LogFormatter::put(ALogBuffer& buf, const FP& x) const {
    char fmt[64];
    char* p = fmt;
    *p++ = '%';
    if (x.width >= 0) p += snprintf(p, 16, "%d", x.width);
    if (x.precision >= 0) p += snprintf(p, 16, ".%d", x.precision);
    *p++ = x.scientific ? 'e' : 'f';
    *p = '\0';
    if (buf.size == 0) return;
    const int n = snprintf(buf.ptr, buf.size, fmt, x.value);
    if (n <= 0) return;
    // snprintf keeps the last byte of the room for its terminator.
    const uint32_t written = std::min<uint32_t>(static_cast<uint32_t>(n), buf.size - 1);
    buf.ptr += written;
    buf.size -= written;
}
