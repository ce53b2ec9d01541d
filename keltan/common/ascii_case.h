#pragma once
// ASCII case folding and case-insensitive comparison for protocol names such
// as HTTP header names. Only the 26 letters are folded; other bytes pass.

#include <cstddef>
#include <string_view>

namespace keltan {

// Writes the `len` converted bytes of `src` and a NUL to `dst` (which may be
// `src`). A `len` of 0 converts the whole NUL-terminated `src`.
void tolower_fast(char* dst, const char* src, size_t len = 0);
void toupper_fast(char* dst, const char* src, size_t len = 0);

// Negative, 0 or positive as `a` orders before, with or after `b` once both
// are folded to lower case; bytes compare as unsigned values and a prefix
// orders first.
int stricmp_fast(std::string_view a, std::string_view b);

// Whether `a` and `b` are the same once both are folded to lower case.
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && stricmp_fast(a, b) == 0;
}

}  // namespace keltan
