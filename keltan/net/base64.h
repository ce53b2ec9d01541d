#pragma once
// Standard Base64 (RFC 4648 section 4) with "=" padding.

#include <string>
#include <string_view>

namespace keltan::net {

// `out` becomes exactly the encoding of `in`.
void Base64Encode(std::string_view in, std::string& out);
// False for an empty input, a length that is not a multiple of 4, or a
// character outside the alphabet ("=" counts only as the last one or two).
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace keltan::net
