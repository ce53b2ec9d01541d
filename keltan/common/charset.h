#pragma once
// A set of byte values, built at compile time from a list of characters.

#include <cstdint>
#include <string_view>

// Byte value c is a member when bit (c % 64) of word (c / 64) is set.
class charset {
public:
    constexpr charset() = default;
    constexpr charset(std::string_view chars) {
        for (char c : chars) set(c);
    }

    constexpr bool test(char c) const {
        auto b = static_cast<unsigned char>(c);
        return (_words[b / 64] >> (b % 64)) & 1;
    }
    constexpr charset& set(char c) {
        auto b = static_cast<unsigned char>(c);
        _words[b / 64] |= uint64_t(1) << (b % 64);
        return *this;
    }

private:
    uint64_t _words[4] = {};
};
