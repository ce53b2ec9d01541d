#pragma once
#include <cstdint>
#include <string_view>

namespace keltan::net::http {

enum class Verb : uint8_t {
    UNKNOWN,
    DELETE,
    GET,
    HEAD,
    POST,
    PUT,
    CONNECT,
    OPTIONS,
    TRACE,
    COPY,
    LOCK,
    MKCOL,
    MOVE,
    PROPFIND,
    PROPPATCH,
    SEARCH,
    UNLOCK,
    BIND,
    REBIND,
    UNBIND,
    ACL,
    REPORT,
    MKACTIVITY,
    CHECKOUT,
    MERGE,
    MSEARCH,
    NOTIFY,
    SUBSCRIBE,
    UNSUBSCRIBE,
    PATCH,
    PURGE,
    MKCALENDAR,
    LINK,
    UNLINK,
};

// The method name on the wire; "UNKNOWN" for a value outside the table.
std::string_view verb_text(Verb verb);

// The verb whose text equals `text` exactly (case-sensitive), else UNKNOWN.
Verb string_to_verb(std::string_view text);

}  // namespace keltan::net::http
