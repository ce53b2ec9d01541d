/*
 * Turns text such as "4KiB" into a byte count in powers of 1024. The trimmed text is split into
 * leading digits and a suffix, and their product is returned, or nullopt when either part is
 * malformed or the result exceeds 64 bits.
 */
#include <cctype>

#include "src/common/utils.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The factor of a unit letter, 0 for any other character.
uint64_t unit_factor(char letter) {
    // The cast matters because toupper is undefined for negative char values other than EOF.
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'K':
            return 1ull << 10;
        case 'M':
            return 1ull << 20;
        case 'G':
            return 1ull << 30;
        case 'T':
            return 1ull << 40;
        case 'P':
            return 1ull << 50;
        default:
            return 0;
    }
}

// The factor of a whole suffix ("", "B", "K", "Ki", "KB", "KiB" in any case), 0 when malformed.
uint64_t suffix_factor(std::string_view suffix) {
    if (suffix.empty() || suffix == "B" || suffix == "b") return 1;
    // B goes before i, so "KiB" shrinks to "Ki", then "K"; "KBB" stops at "KB" and is refused.
    if (suffix.size() > 1 && (suffix.back() == 'B' || suffix.back() == 'b')) suffix.remove_suffix(1);
    if (suffix.size() == 2 && (suffix[1] == 'i' || suffix[1] == 'I')) suffix.remove_suffix(1);
    return suffix.size() == 1 ? unit_factor(suffix[0]) : 0;
}

}  // namespace

std::optional<uint64_t> parse_bytes_string(std::string_view text) {
    text = trim_string_view(text, is_white_space);
    size_t digits = 0;
    uint64_t count = 0;
    for (; digits < text.size() && is_digit(text[digits]); ++digits) {
        if (__builtin_mul_overflow(count, 10u, &count) ||
            __builtin_add_overflow(count, static_cast<uint64_t>(text[digits] - '0'), &count))
            return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    // Inner spaces stay in the suffix, so "4 K" is refused.
    const uint64_t factor = suffix_factor(text.substr(digits));
    uint64_t bytes;
    // 16383P fits, while 16384P is 2^64 and overflows.
    if (factor == 0 || __builtin_mul_overflow(count, factor, &bytes)) return std::nullopt;
    return bytes;
}
