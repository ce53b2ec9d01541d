#include "keltan/common/alog_formatter.h"

#include <algorithm>
#include <cstdio>

namespace {

// The digits of any 64-bit value in any base, a sign, commas and the widest padding.
constexpr size_t kTextRoom = 64 + 1 + 21 + 255;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of `value` so that they end at `end`; returns where
// they start.
char* decimal_before(char* end, uint64_t value) {
    char* p = end;
    while (value >= 100) {
        const char* pair = kDigitPairs + 2 * (value % 100);
        value /= 100;
        *--p = pair[1];
        *--p = pair[0];
    }
    if (value >= 10) {
        const char* pair = kDigitPairs + 2 * value;
        *--p = pair[1];
        *--p = pair[0];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

// The same in base 2^bits (1, 3 or 4 bits per digit).
char* power_of_two_before(char* end, uint64_t value, unsigned bits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    char* p = end;
    do {
        *--p = kDigits[value & mask];
        value >>= bits;
    } while (value != 0);
    return p;
}

// Appends the text [begin, end) as far as the room allows, keeping its right
// end: digits are produced from the least significant one, one per byte of
// room, so a number cut short keeps its last digits.
void append_right_end(ALogBuffer& buf, const char* begin, const char* end) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(end - begin), buf.size);
    memcpy(buf.ptr, end - n, n);
    buf.ptr += n;
    buf.size -= n;
}

// Pads the text that starts at `p` on the left to the format's width, but no
// wider than the room; returns its new start.
char* pad_left(char* p, const char* end, ALogInteger x, uint32_t room) {
    const uint32_t width = std::min<uint32_t>(x.width_, room);
    while (static_cast<uint32_t>(end - p) < width) *--p = x.padding_;
    return p;
}

// Regroups the digits [digits, end) with a "," between groups of three from
// the right; returns their new start.
char* group_thousands(char* digits, char* end) {
    const size_t n = static_cast<size_t>(end - digits);
    char grouped[32];
    char* q = grouped + sizeof(grouped);
    for (size_t i = 0; i < n; ++i) {
        if (i && i % 3 == 0) *--q = ',';
        *--q = end[-1 - static_cast<ptrdiff_t>(i)];
    }
    const size_t len = static_cast<size_t>(grouped + sizeof(grouped) - q);
    memcpy(end - len, q, len);
    return end - len;
}

size_t comma_count(size_t ndigits) {
    return ndigits ? (ndigits - 1) / 3 : 0;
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
    char text[kTextRoom];
    char* end = text + sizeof(text);
    append_right_end(buf, decimal_before(end, value), end);
}

void LogFormatter::put_integer_hbo(ALogBuffer& buf, ALogInteger x) const {
    char text[kTextRoom];
    char* end = text + sizeof(text);
    char* p = power_of_two_before(end, x.value, x.bits_);
    append_right_end(buf, pad_left(p, end, x, buf.size), end);
}

void LogFormatter::put_integer_dec(ALogBuffer& buf, ALogInteger x) const {
    const bool negative = x.signed_ && static_cast<int64_t>(x.value) < 0;
    char text[kTextRoom];
    char* end = text + sizeof(text);
    char* p = decimal_before(end, negative ? 0 - x.value : x.value);
    const size_t ndigits = static_cast<size_t>(end - p);
    // Commas only when the whole grouped number fits.
    if (x.thousands_ && ndigits + negative + comma_count(ndigits) <= buf.size) p = group_thousands(p, end);
    if (negative) *--p = '-';
    append_right_end(buf, pad_left(p, end, x, buf.size), end);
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
