/*
 * Byte-set searches, checked number parsing, decimal appending and the token walk behind the
 * string types. The searches are single scans where `member` selects bytes inside or outside the
 * set. The token walk keeps its position by shrinking `_rest`, so tokens are views into the
 * original text.
 */
#include "keltan/common/estring.h"

#include <algorithm>
#include <limits>

namespace keltan::detail {

size_t find_first_of(std::string_view s, const charset& set, bool member) {
    for (size_t i = 0; i < s.size(); ++i)
        if (set.test(s[i]) == member) return i;
    return std::string_view::npos;
}

size_t find_last_of(std::string_view s, const charset& set, bool member) {
    for (size_t i = s.size(); i-- > 0;)
        if (set.test(s[i]) == member) return i;
    return std::string_view::npos;
}

static int digit_value(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

bool parse_uint64(std::string_view s, unsigned base, uint64_t* out) {
    if (s.empty() || digit_value(s[0], base) < 0) return false;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : s) {
        int d = digit_value(c, base);
        if (d < 0) break;
        // Untrusted lengths must never wrap into a small, plausible number.
        if (value > (max - d) / base) return false;
        // Cannot wrap after the check above: in decimal, 1844674407370955161 still accepts a 5,
        // giving the 64-bit maximum, but not a 6.
        value = value * base + d;
    }
    if (out) *out = value;
    return true;
}

}  // namespace keltan::detail

estring& estring::append_decimal(uint64_t value) {
    size_t start = size();
    do {
        push_back(static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value);
    // Digits were pushed lowest first; only those after `start` are reversed, leaving earlier text
    // alone.
    std::reverse(begin() + start, end());
    return *this;
}

bool estring_tokens::next(estring_view& token) {
    if (_merge) {
        size_t first = _rest.find_first_not_of(_delims);
        if (first == estring_view::npos) {
            _rest = {};
            return false;
        }
        _rest = _rest.substr(first);
    } else if (_done) {
        return false;
    }
    size_t end = _rest.find_first_of(_delims);
    if (end == estring_view::npos) {
        token = _rest;
        _rest = {};
        // Without merging, an empty `_rest` may still owe a last empty token, so `_done` marks the
        // end: "a,b," yields "a", "b" and "".
        _done = true;
    } else {
        token = _rest.substr(0, end);
        _rest = _rest.substr(end + 1);
    }
    return true;
}
