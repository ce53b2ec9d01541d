#pragma once
// Free functions shared by the mount program and the file system: strings,
// byte sizes, paths, times, child processes and daemonising. None keeps state
// between calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True for the C locale's white space: space, \t, \n, \v, \f, \r.
bool is_white_space(char c);

// `text` without the characters at either end for which `pred` holds.
std::string_view trim_string_view(std::string_view text, const std::function<bool(char)>& pred);

// A byte count: decimal digits, then an optional binary unit K, M, G, T or P,
// in any case, optionally followed by "i" and/or "B" (1K = 1KiB = 1kb = 1024);
// white space around it is allowed, inside it not. Empty when malformed or
// larger than 64 bits.
std::optional<uint64_t> parse_bytes_string(std::string_view text);

// The pieces of `text` between the occurrences of `delimiter`, empty pieces
// included; an empty delimiter gives the whole text (nothing for an empty text).
std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter);

// `a` and `b` joined by one "/" unless either side already has it there.
std::string join_paths(const std::string& a, const std::string& b);
