#pragma once
#include <string_view>

namespace keltan::net::http {

// The registered reason phrase of a status code; empty when there is none.
std::string_view obsolete_reason(int code);

}  // namespace keltan::net::http
