#pragma once
// The JSON credential document that the credential command prints and the
// instance-metadata service serves.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "store/zel_auth.h"

namespace ZelFileSystem {

namespace CredentialsParser {

inline constexpr std::string_view kAccessKeyId = "AccessKeyId";
inline constexpr std::string_view kAccessKeySecret = "AccessKeySecret";
inline constexpr std::string_view kSecurityToken = "SecurityToken";
inline constexpr std::string_view kExpiration = "Expiration";

// 0 with `out` holding exactly the four members (absent optional ones
// empty), or -EINVAL for an empty text, bad JSON, a missing key id or secret
// (an empty value counts as present), a member that is not a JSON string, or
// an Expiration that does not begin with a date and a time; `why` (if given)
// then says which, naming the member.
int from_json(const std::string& text, std::map<std::string, std::string>& out, std::string* why = nullptr);

// "%Y-%m-%dT%H:%M:%SZ" in UTC as seconds since the epoch; 0 when unreadable.
int64_t expiration_to_time(std::string_view text);

// The key id, secret and token of a parsed document.
keltan::objstore_from_keltan::CredentialParameters to_credentials(const std::map<std::string, std::string>& doc);

}  // namespace CredentialsParser

}  // namespace ZelFileSystem
