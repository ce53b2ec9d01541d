#pragma once
// The one reader of the whole numbers that options and command arguments
// take: decimal digits, with "-" before them for a signed type. No "+", no
// white space, no "0x" and no leading zero, which other readers take for hex
// or octal: a number means what it reads as, or it is refused.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The rule of a number that parse_decimal reads and that lies in [lo, hi],
// worded to follow the option's name and value.
template <std::integral T>
std::string decimal_rule(T lo, T hi) {
    return "must be a decimal whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}
