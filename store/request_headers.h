#pragma once
#include <string_view>

#include "keltan/net/http/headers.h"

namespace keltan::objstore_from_keltan {

// Adds a request header unless one of that name is present (the present one
// stays). 0, or -1 with errno ENAMETOOLONG when the request's buffer is full
// or EINVAL when the name or value holds a line break: a request that lost a
// header must not be sent.
int insert_request_header(keltan::net::http::Headers& headers, std::string_view name, std::string_view value);

}  // namespace keltan::objstore_from_keltan
