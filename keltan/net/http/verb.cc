#include "keltan/net/http/verb.h"

#include <array>

namespace keltan::net::http {
namespace {

// All method names in one block, NUL-separated, in the order of Verb.
constexpr char kTexts[] =
    "UNKNOWN\0DELETE\0GET\0HEAD\0POST\0PUT\0CONNECT\0OPTIONS\0TRACE\0COPY\0LOCK\0MKCOL\0MOVE\0PROPFIND\0"
    "PROPPATCH\0SEARCH\0UNLOCK\0BIND\0REBIND\0UNBIND\0ACL\0REPORT\0MKACTIVITY\0CHECKOUT\0MERGE\0MSEARCH\0"
    "NOTIFY\0SUBSCRIBE\0UNSUBSCRIBE\0PATCH\0PURGE\0MKCALENDAR\0LINK\0UNLINK";
constexpr size_t kVerbCount = static_cast<size_t>(Verb::UNLINK) + 1;

// Start offset of every name, and one past the last name's NUL.
constexpr std::array<uint16_t, kVerbCount + 1> kOffsets = [] {
    std::array<uint16_t, kVerbCount + 1> offsets{};
    size_t verb = 1;
    for (size_t i = 0; i < sizeof(kTexts); ++i) {
        if (kTexts[i] == '\0') offsets[verb++] = i + 1;
    }
    return offsets;
}();
static_assert(kOffsets[kVerbCount] == sizeof(kTexts));

}  // namespace

std::string_view verb_text(Verb verb) {
    size_t v = static_cast<size_t>(verb);
    if (v >= kVerbCount) v = 0;
    return {kTexts + kOffsets[v], static_cast<size_t>(kOffsets[v + 1] - kOffsets[v] - 1)};
}

Verb string_to_verb(std::string_view text) {
    for (size_t v = 1; v < kVerbCount; ++v) {
        if (verb_text(static_cast<Verb>(v)) == text) return static_cast<Verb>(v);
    }
    return Verb::UNKNOWN;
}

}  // namespace keltan::net::http
