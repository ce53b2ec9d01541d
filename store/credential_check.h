#pragma once
// Credentials come from outside (the environment, options, a command, the
// instance role) and go into header lines of every request: a line end in
// one would close its line and start a header of the sender's choosing.

#include <string_view>

#include "store/zel_auth.h"

namespace keltan::objstore_from_keltan {

// 0 when no member of `credentials` holds a control character; otherwise
// -EINVAL after one ERROR line that names `source` and the member, never a
// value. Every source of credentials passes here before its first request.
int check_credentials(const CredentialParameters& credentials, std::string_view source);

}  // namespace keltan::objstore_from_keltan
