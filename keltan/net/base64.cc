/*
 * Turns bytes into Base64 text and back, three bytes to four characters at a time through a 24-bit
 * integer. The encoder indexes the alphabet directly, while the decoder uses a reverse table built
 * from that same alphabet at compile time, so the two cannot disagree. Both size the output string
 * first and then write through a raw pointer, so `in` must not view the buffer of `out`.
 */
#include "keltan/net/base64.h"

#include <array>
#include <cstdint>

namespace keltan::net {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values end at 63, so 0xFF cannot clash with one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

}  // namespace

void Base64Encode(std::string_view in, std::string& out) {
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.resize((in.size() + 2) / 3 * 4);
    auto* src = reinterpret_cast<const uint8_t*>(in.data());
    char* dst = out.data();
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = src[i] << 16 | src[i + 1] << 8 | src[i + 2];
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    const size_t rest = in.size() - i;
    if (rest == 0) return;
    // Missing bytes count as zero bits: "M" (0x4D) gives the indexes 19 and 16, hence "TQ==".
    const uint32_t v = src[i] << 16 | (rest == 2 ? src[i + 1] << 8 : 0);
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
}

bool Base64Decode(std::string_view in, std::string& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    // Only the last one or two characters can be padding; an "=" anywhere
    // else stays in the text and fails the lookup.
    const size_t padding = in.back() != '=' ? 0 : in[in.size() - 2] == '=' ? 2 : 1;
    out.resize(in.size() / 4 * 3);
    char* dst = out.data();
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t pos = i + k;
            uint8_t d = 0;
            if (pos < in.size() - padding) {
                d = kDecode[static_cast<uint8_t>(in[pos])];
                if (d == kInvalid) {
                    // Leaves in `out` just the groups decoded before the bad one.
                    out.resize(dst - out.data());
                    return false;
                }
            }
            // A padding position shifts in six zero bits: "TQ==" yields 4D 00 00, and the final
            // resize keeps the one real byte.
            v = v << 6 | d;
        }
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>(v >> 8);
        *dst++ = static_cast<char>(v);
    }
    out.resize(out.size() - padding);
    return true;
}

}  // namespace keltan::net
