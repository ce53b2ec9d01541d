/*
 * One template reads leading digits in either base: a digit function returning -1 ends the number
 * at the first other character, and nothing is written to the outputs unless the result is ok.
 */
#include "keltan/net/http/digits.h"

namespace keltan::net::http {
namespace {

int decimal_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <int (*digit)(char), unsigned base>
Digits read_digits(std::string_view text, uint64_t* value, size_t* count) {
    uint64_t v = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        int d = digit(text[n]);
        if (d < 0) break;
        // Tests before multiplying, so v cannot wrap: in decimal, with v at 1844674407370955161, a
        // next digit of 5 still fits and 6 is overflow.
        if (v > (UINT64_MAX - d) / base) return Digits::overflow;
        v = v * base + d;
    }
    if (n == 0) return Digits::none;
    *value = v;
    if (count) *count = n;
    return Digits::ok;
}

}  // namespace

Digits read_decimal(std::string_view text, uint64_t* value, size_t* count) {
    return read_digits<decimal_digit, 10>(text, value, count);
}

Digits read_hex(std::string_view text, uint64_t* value, size_t* count) {
    return read_digits<hex_digit, 16>(text, value, count);
}

}  // namespace keltan::net::http
