#pragma once
// The hand-written number formatter of the log line, and the writing state it
// appends to. Every append respects the room left and never overflows.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Where the next byte goes and how many bytes may still be written.
struct ALogBuffer {
    char* ptr;
    uint32_t size;

    // A text goes in whole or not at all, so no piece is ever cut in half.
    void append(const char* text, size_t len) {
        // An empty view may carry a null pointer, which memcpy must not see.
        if (len > size || len == 0) return;
        memcpy(ptr, text, len);
        ptr += len;
        size -= static_cast<uint32_t>(len);
    }
    void put(char c) {
        if (size == 0) return;
        *ptr++ = c;
        --size;
    }
};

// An integer with an explicit format. `bits_` is the bits per digit of the base
// (1 binary, 3 octal, 4 hexadecimal); any other value means decimal.
struct ALogInteger {
    uint64_t value;
    uint8_t bits_ = 0;
    uint8_t width_ = 0;
    char padding_ = ' ';
    bool thousands_ = false;
    bool signed_ = false;

    constexpr ALogInteger width(int w) const {
        ALogInteger r = *this;
        r.width_ = static_cast<uint8_t>(w);
        return r;
    }
    constexpr ALogInteger padding(char c) const {
        ALogInteger r = *this;
        r.padding_ = c;
        return r;
    }
    constexpr ALogInteger thousands(bool on = true) const {
        ALogInteger r = *this;
        r.thousands_ = on;
        return r;
    }
    constexpr bool is_decimal() const { return bits_ != 1 && bits_ != 3 && bits_ != 4; }
};

template <class T>
constexpr ALogInteger DEC(T v) {
    static_assert(std::is_integral_v<T>);
    return ALogInteger{static_cast<uint64_t>(v), 0, 0, ' ', false, std::is_signed_v<T>};
}
constexpr ALogInteger HEX(uint64_t v) {
    return ALogInteger{v, 4};
}
constexpr ALogInteger OCT(uint64_t v) {
    return ALogInteger{v, 3};
}
constexpr ALogInteger BIN(uint64_t v) {
    return ALogInteger{v, 1};
}

// A floating-point value; a negative width or precision is left to printf.
struct FP {
    double value;
    int width = -1;
    int precision = -1;
    bool scientific = false;
};

// Pads the text [begin, end) on the left up to `width` characters; returns the new end.
char* move_and_fill(char* begin, char* end, uint32_t width, char fill);

struct LogFormatter {
    void put_integer(ALogBuffer& buf, uint64_t value) const;
    void put_integer_dec(ALogBuffer& buf, ALogInteger x) const;
    void put_integer_hbo(ALogBuffer& buf, ALogInteger x) const;
    void put(ALogBuffer& buf, ALogInteger x) const {
        if (x.is_decimal())
            put_integer_dec(buf, x);
        else
            put_integer_hbo(buf, x);
    }
    void put(ALogBuffer& buf, const FP& x) const;
};

static constexpr LogFormatter log_formatter{};
