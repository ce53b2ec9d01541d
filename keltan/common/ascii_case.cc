#include "keltan/common/ascii_case.h"

#include <cstdint>
#include <cstring>

namespace keltan {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// 0x20 in each byte of `w` that holds a letter between `first` and `last`.
// Each byte is tested on its low seven bits, where adding a constant below
// 0x80 cannot carry into the next byte; bytes of 0x80 and up never qualify.
uint64_t letter_bits(uint64_t w, char first, char last) {
    uint64_t low7 = w & ~kHigh;
    uint64_t at_least_first = low7 + kOnes * (0x80 - first);
    uint64_t above_last = low7 + kOnes * (0x7f - last);
    uint64_t in_range = at_least_first & ~above_last & ~w & kHigh;
    return in_range >> 2;
}

uint64_t load(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

uint64_t lower_word(uint64_t w) {
    return w | letter_bits(w, 'A', 'Z');
}
uint64_t upper_word(uint64_t w) {
    return w & ~letter_bits(w, 'a', 'z');
}

char lower_byte(char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
char upper_byte(char c) {
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

template <uint64_t (*word_fn)(uint64_t), char (*byte_fn)(char)>
void convert(char* dst, const char* src, size_t len) {
    if (len == 0) len = strlen(src);
    if (len >= 8) {
        // The last word may overlap converted bytes; when dst == src they are
        // converted again, which changes nothing.
        uint64_t last = word_fn(load(src + len - 8));
        for (size_t i = 0; i + 8 <= len; i += 8) {
            uint64_t w = word_fn(load(src + i));
            memcpy(dst + i, &w, 8);
        }
        memcpy(dst + len - 8, &last, 8);
    } else {
        for (size_t i = 0; i < len; ++i) dst[i] = byte_fn(src[i]);
    }
    dst[len] = '\0';
}

}  // namespace

void tolower_fast(char* dst, const char* src, size_t len) {
    convert<lower_word, lower_byte>(dst, src, len);
}
void toupper_fast(char* dst, const char* src, size_t len) {
    convert<upper_word, upper_byte>(dst, src, len);
}

int stricmp_fast(std::string_view a, std::string_view b) {
    size_t common = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        // Byte-swapped, the first byte is the most significant, so comparing
        // the words compares the bytes in order.
        uint64_t wa = __builtin_bswap64(lower_word(load(a.data() + i)));
        uint64_t wb = __builtin_bswap64(lower_word(load(b.data() + i)));
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    for (; i < common; ++i) {
        auto ca = static_cast<unsigned char>(lower_byte(a[i]));
        auto cb = static_cast<unsigned char>(lower_byte(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace keltan
