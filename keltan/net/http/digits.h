#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keltan::net::http {

// Leading decimal or hexadecimal digits of a text. Unlike a wrapping reader,
// these refuse a number that does not fit 64 bits: a peer's length or chunk
// size past that is an error, never a small wrapped value.
enum class Digits { none, ok, overflow };

Digits read_decimal(std::string_view text, uint64_t* value, size_t* count = nullptr);
Digits read_hex(std::string_view text, uint64_t* value, size_t* count = nullptr);

}  // namespace keltan::net::http
