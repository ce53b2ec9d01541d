#pragma once
#include <cstddef>
#include <string_view>

namespace keltan::net::http {

// A piece of text named by its offset and length relative to a base pointer
// that the owner keeps elsewhere, so that a whole index of pieces stays small
// and survives the base moving. Packed: index entries sit at any byte address
// at the far end of a message buffer.
template <typename Offset, typename Length>
struct __attribute__((packed)) rstring_view {
    Offset offset = 0;
    Length length = 0;

    std::string_view view(const char* base) const { return {base + offset, length}; }
    Offset end() const { return offset + length; }
};

using rstring16 = rstring_view<unsigned short, unsigned short>;

// Callers check that both numbers fit 16 bits before they make a span.
inline rstring16 make_rstring16(size_t offset, size_t length) {
    return {static_cast<unsigned short>(offset), static_cast<unsigned short>(length)};
}

// Copies `text` to `p` and returns the position after it.
inline char* put_text(char* p, std::string_view text) {
    if (!text.empty()) __builtin_memcpy(p, text.data(), text.size());
    return p + text.size();
}

}  // namespace keltan::net::http
