// Checks the word-at-a-time case helpers against plain byte-by-byte versions.
#include "keltan/common/ascii_case.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Changes only A to Z; bytes from 0x80 up pass through unchanged.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

int reference_compare(std::string_view a, std::string_view b) {
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        // Compares as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        auto ca = static_cast<unsigned char>(fold(a[i]));
        auto cb = static_cast<unsigned char>(fold(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // With the common part equal, the shorter text sorts first: "ab" against "ABC" gives 0 - 1 =
    // -1.
    return (a.size() > b.size()) - (a.size() < b.size());
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the rest splits into the two operands.
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The modulus is one more than the length, so either operand can be empty: first byte 7 with 4
    // bytes left gives 7 % 5 = 2, a split of 2 and 2.
    size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    std::string_view a = rest.substr(0, cut), b = rest.substr(cut);

    if (sign(keltan::stricmp_fast(a, b)) != reference_compare(a, b)) abort();
    if (sign(keltan::stricmp_fast(b, a)) != reference_compare(b, a)) abort();

    std::string lowered(a.size() + 1, '\0');
    if (!a.empty()) {
        keltan::tolower_fast(lowered.data(), a.data(), a.size());
        for (size_t i = 0; i < a.size(); ++i)
            if (lowered[i] != fold(a[i])) abort();
        // The explicit length leaves out the extra byte of lowered, which would make the texts
        // differ.
        if (keltan::stricmp_fast(std::string_view(lowered.data(), a.size()), a) != 0) abort();
    }
    return 0;
}
