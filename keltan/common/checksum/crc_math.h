#pragma once
// Arithmetic on polynomials over GF(2) in the bit-reflected form of
// reflected CRCs: in a T of N bits, bit i holds the coefficient of
// x^(N-1-i), so the top bit is x^0. `poly` is the reflected polynomial
// without its x^N term.

#include <cstddef>
#include <cstdint>

namespace keltan::crc {

template <typename T>
constexpr T x_pow_0 = T(1) << (sizeof(T) * 8 - 1);

// a * x mod P.
template <typename T>
constexpr T mul_x(T a, T poly) {
    return (a >> 1) ^ (a & 1 ? poly : 0);
}

// x^n mod P, stepping one power at a time; meant for compile-time constants.
template <typename T>
constexpr T x_pow_mod(size_t n, T poly) {
    T r = x_pow_0<T>;
    while (n--) r = mul_x(r, poly);
    return r;
}

// a * b mod P.
template <typename T>
constexpr T mul_mod(T a, T b, T poly) {
    T product = 0;
    for (T bit = x_pow_0<T>; bit; bit >>= 1) {
        if (a & bit) product ^= b;
        b = mul_x(b, poly);
    }
    return product;
}

// a * x^(8 * nbytes) mod P by repeated squaring, for any length.
template <typename T>
constexpr T shift_bytes(T a, size_t nbytes, T poly) {
    T power = x_pow_mod<T>(8, poly);
    for (; nbytes; nbytes >>= 1) {
        if (nbytes & 1) a = mul_mod(a, power, poly);
        power = mul_mod(power, power, poly);
    }
    return a;
}

// The reflected CRC register after one byte, as the slicing tables hold it.
template <typename T>
constexpr T byte_step(T value, T poly) {
    for (int i = 0; i < 8; ++i) value = mul_x(value, poly);
    return value;
}

}  // namespace keltan::crc
