#pragma once
// Request signing for the zel service: the credentials, the signer interface
// and its two implementations (version 1 or 4 signatures, and a cache of the
// signed headers of plain object reads).

#include <cstdint>
#include <string>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/common/ordered_span.h"
#include "keltan/net/http/headers.h"
#include "keltan/net/http/verb.h"

namespace keltan::objstore_from_keltan {

// Query keys that version 1 signs (in this order, which is bytewise order)
// and that the request builders send.
inline constexpr std::string_view ZEL_PARAM_KEY_APPEND = "append";
inline constexpr std::string_view ZEL_PARAM_KEY_CONTINUATION_TOKEN = "continuation-token";
inline constexpr std::string_view ZEL_PARAM_KEY_DELETE = "delete";
inline constexpr std::string_view ZEL_PARAM_KEY_OBJECT_META = "objectMeta";
inline constexpr std::string_view ZEL_PARAM_KEY_PART_NUMBER = "partNumber";
inline constexpr std::string_view ZEL_PARAM_KEY_POSITION = "position";
inline constexpr std::string_view ZEL_PARAM_KEY_SYMLINK = "symlink";
inline constexpr std::string_view ZEL_PARAM_KEY_UPLOAD_ID = "uploadId";
inline constexpr std::string_view ZEL_PARAM_KEY_UPLOADS = "uploads";
inline constexpr std::string_view ZEL_PARAM_KEY_BATCH_GET = "x-zel-batchGet";

// The content headers that version 4 signs; the request builders insert them
// in lower case so that the signature covers them.
inline constexpr std::string_view ZEL_HEADER_KEY_CONTENT_MD5 = "content-md5";
inline constexpr std::string_view ZEL_HEADER_KEY_CONTENT_TYPE = "content-type";

// What a request is signed with. The secret and the token never reach a log.
struct CredentialParameters {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;  // empty for long-term keys
};

class Authenticator : public Object {
public:
    struct SignParameters {
        std::string_view region;    // empty: version 1, else version 4
        std::string_view endpoint;  // carried, not used for signing
        std::string_view bucket;
        std::string_view object;  // unescaped; empty for bucket-level requests
        // The query as sent on the wire (already escaped), sorted by key.
        keltan::ordered_string_kv query_params{nullptr, 0};
        keltan::net::http::Verb verb = keltan::net::http::Verb::GET;
        bool refresh = false;  // ask for a fresh signature instead of a cached one
    };

    // Adds the signature headers; 0, or -1 with errno ENAMETOOLONG when they do
    // not fit in the request, which must then not be sent.
    virtual int sign(keltan::net::http::Headers& headers, const SignParameters& params) = 0;
    virtual void* get_credentials() { return nullptr; }
    virtual void set_credentials(CredentialParameters&& credentials) = 0;
};

// Signs with the given credentials. Never fails.
Authenticator* new_basic_zel_authenticator(CredentialParameters&& credentials);
// Wraps `inner` (taking it over) in a cache of plain GET signatures that live
// `seconds` after their last use; with 0 seconds returns `inner` itself.
Authenticator* new_cached_zel_authenticator(Authenticator* inner, uint32_t seconds);

}  // namespace keltan::objstore_from_keltan
