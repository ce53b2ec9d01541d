/*
 * Signs requests with an HMAC over a text built from the verb, headers, object path and query. An
 * empty region selects the version 1 scheme, based on SHA-1, and any other region the version 4
 * scheme, based on SHA-256. Both take their date from strings cached in the authenticator, add the
 * headers that belong to the signed text before they collect it, and insert the Authorization
 * header after computing the signature. A header that does not fit ends the signing with -1.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>

#include "keltan/net/base64.h"
#include "keltan/net/http/url.h"
#include "keltan/thread/clock.h"
#include "store/request_headers.h"
#include "store/zel_url.h"
#include "store/zel_authenticators.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::net::http::Headers;
using keltan::net::http::verb_text;

// The query keys that take part in a version 1 signature, in bytewise order.
constexpr std::array<std::string_view, 10> sub_resources = {
    ZEL_PARAM_KEY_APPEND,    ZEL_PARAM_KEY_CONTINUATION_TOKEN, ZEL_PARAM_KEY_DELETE,
    ZEL_PARAM_KEY_OBJECT_META, ZEL_PARAM_KEY_PART_NUMBER,      ZEL_PARAM_KEY_POSITION,
    ZEL_PARAM_KEY_SYMLINK,   ZEL_PARAM_KEY_UPLOAD_ID,          ZEL_PARAM_KEY_UPLOADS,
    ZEL_PARAM_KEY_BATCH_GET};

// Closes the credential scope both in the signed text and in the Authorization header. Its two
// names are also the last two steps of the key derivation in sign_v4, so they must change
// together.
constexpr std::string_view kScopeTail = "/zel/drovik_v4_request";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Room for the longest digest OpenSSL makes; size tells how many bytes are filled, 20 for SHA-1
// and 32 for SHA-256.
struct Mac {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
};

Mac hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    Mac mac;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.bytes, &mac.size);
    return mac;
}

// The view points into mac, which must outlive it.
std::string_view view(const Mac& mac) {
    return {reinterpret_cast<const char*>(mac.bytes), mac.size};
}

// Looks up each signed key by binary search, so the query must be sorted by key. A query of
// partNumber=3, prefix=x and uploadId=7 yields "?partNumber=3&uploadId=7", and a key with an empty
// value is written without "=".
void append_sub_resources(estring& out, const keltan::ordered_string_kv& query) {
    char sep = '?';
    for (std::string_view key : sub_resources) {
        auto* kv = query.lower_bound(key);
        if (kv == query.end() || kv->first != key) continue;
        out.append(1, sep).append(key);
        if (!kv->second.empty()) out.append(1, '=').append(kv->second);
        sep = '&';
    }
}

}  // namespace

void BasicAuthenticator::refresh_dates() {
    const int64_t now_s = static_cast<int64_t>(keltan::now.load(std::memory_order_relaxed) / 1'000'000);
    // The formatted dates are reused for up to 60 seconds, so a signature may carry a time that is
    // slightly old. 0 marks dates that were not formatted yet.
    if (date_refreshed_at_ != 0 && now_s - date_refreshed_at_ <= 60) return;
    const time_t wall = ::time(nullptr);
    struct tm utc;
    // The time mark stays as it was on failure, so the next call tries again.
    if (!::gmtime_r(&wall, &utc)) return;
    ::strftime(gmt_date_, sizeof(gmt_date_), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    ::strftime(iso_date_, sizeof(iso_date_), "%Y%m%dT%H%M%SZ", &utc);
    date_refreshed_at_ = now_s;
}

// Writes one "name:value" line per signed header, in the order in which headers yields them;
// nothing is sorted here, so the signature depends on that order.
void BasicAuthenticator::append_headers(estring& out, const Headers& headers, bool with_content) {
    for (auto [name, value] : headers) {
        const bool qualifies = name.size() > 4 && (name.starts_with("x-zel") ||
                                                   (with_content && (name == ZEL_HEADER_KEY_CONTENT_MD5 ||
                                                                     name == ZEL_HEADER_KEY_CONTENT_TYPE)));
        if (qualifies) out.append(name).append(1, ':').append(value).append(1, '\n');
    }
}

void BasicAuthenticator::hex(estring& out, const unsigned char* bytes, size_t size) {
    static constexpr char hex_map[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
        out.append(1, hex_map[bytes[i] >> 4]).append(1, hex_map[bytes[i] & 15]);
    }
}

// The headers should come without a date or Authorization from an earlier signing, because
// insertion keeps a header that is already present. After -1, those added so far remain in place.
int BasicAuthenticator::sign(Headers& headers, const SignParameters& params) {
    return params.region.empty() ? sign_v1(headers, params, credentials_) : sign_v4(headers, params, credentials_);
}

int BasicAuthenticator::sign_v1(Headers& headers, const SignParameters& params,
                                const CredentialParameters& credentials) {
    refresh_dates();
    const std::string_view date = gmt_date_;
    estring text;
    text.reserve(256 + params.bucket.size() + params.object.size());
    text.append(verb_text(params.verb)).append(1, '\n');
    // This line and the next keep their line break even when the value is empty, so the later
    // fields stay in position.
    text.append(headers.get_value(ZEL_HEADER_KEY_CONTENT_MD5)).append(1, '\n');
    text.append(headers.get_value(ZEL_HEADER_KEY_CONTENT_TYPE)).append(1, '\n');
    text.append(date).append(1, '\n');
    // The token has to be inserted before append_headers runs, as its x-zel line is part of the
    // signed text.
    if (!credentials.security_token.empty() &&
        insert_request_header(headers, "x-zel-security-token", credentials.security_token) < 0) {
        return -1;
    }
    // The content headers already have lines of their own above, hence false.
    append_headers(text, headers, false);
    text.append(1, '/').append(params.bucket).append(1, '/').append(params.object);
    append_sub_resources(text, params.query_params);

    std::string signature;
    keltan::net::Base64Encode(view(hmac(EVP_sha1(), credentials.access_key_secret, text)), signature);
    estring authorization;
    authorization.reserve(4 + credentials.access_key_id.size() + 1 + signature.size());
    authorization.append("ZEL ").append(credentials.access_key_id).append(1, ':').append(signature);
    if (insert_request_header(headers, "Authorization", authorization) < 0) return -1;
    return insert_request_header(headers, "Date", date);
}

int BasicAuthenticator::sign_v4(Headers& headers, const SignParameters& params,
                                const CredentialParameters& credentials) {
    refresh_dates();
    const std::string_view iso = iso_date_;
    // The first eight characters of the timestamp are the day, which enters both the scope and the
    // signing key.
    const std::string_view date8 = iso.substr(0, 8);
    // These go in before the canonical text is built, so that append_headers finds and signs them.
    if (insert_request_header(headers, "x-zel-content-sha256", kUnsignedPayload) < 0 ||
        insert_request_header(headers, "x-zel-date", iso) < 0 ||
        (!credentials.security_token.empty() &&
         insert_request_header(headers, "x-zel-security-token", credentials.security_token) < 0)) {
        return -1;
    }

    estring canonical;
    // An escaped byte of the object name can take three characters, "%" and two hex digits.
    canonical.reserve(512 + params.bucket.size() + 3 * params.object.size());
    canonical.append(verb_text(params.verb)).append(1, '\n');
    canonical.append(1, '/').append(params.bucket).append(1, '/');
    canonical.append(keltan::net::http::url_escape(params.object, false)).append(1, '\n');
    append_query(canonical, params.query_params, 0);
    canonical.append(1, '\n');
    append_headers(canonical, headers, true);
    // Each header line already ends in a line break, so these two leave two empty lines before the
    // marker. The marker takes the place of a body hash: the body itself is not covered by the
    // signature.
    canonical.append("\n\n").append(kUnsignedPayload);

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    estring to_sign;
    to_sign.reserve(160 + params.region.size());
    to_sign.append("ZEL4-HMAC-SHA256\n").append(iso).append(1, '\n');
    to_sign.append(date8).append(1, '/').append(params.region).append(kScopeTail).append(1, '\n');
    hex(to_sign, digest, sizeof(digest));

    // The key is derived in a chain: the prefixed secret keys the day, and each result keys the
    // next part, region, "zel" and "drovik_v4_request". These are the parts of the scope in the
    // same order, so the final key holds for one day and one region.
    estring first_key;
    first_key.reserve(9 + credentials.access_key_secret.size());
    first_key.append("drovik_v4").append(credentials.access_key_secret);
    const EVP_MD* sha256 = EVP_sha256();
    Mac key = hmac(sha256, first_key, date8);
    key = hmac(sha256, view(key), params.region);
    key = hmac(sha256, view(key), "zel");
    key = hmac(sha256, view(key), "drovik_v4_request");
    const Mac signature = hmac(sha256, view(key), to_sign);

    estring authorization;
    authorization.reserve(160 + credentials.access_key_id.size() + params.region.size());
    authorization.append("ZEL4-HMAC-SHA256 Credential=").append(credentials.access_key_id).append(1, '/');
    authorization.append(date8).append(1, '/').append(params.region).append(kScopeTail).append(",Signature=");
    // The 32 signature bytes become 64 hex digits, whereas version 1 sends its signature in
    // Base64.
    hex(authorization, signature.bytes, signature.size);
    return insert_request_header(headers, "Authorization", authorization);
}

// Nothing here keeps the pointer: the receiver must dispose of the object or hand it to
// new_cached_zel_authenticator.
Authenticator* new_basic_zel_authenticator(CredentialParameters&& credentials) {
    return new BasicAuthenticator(std::move(credentials));
}

}  // namespace keltan::objstore_from_keltan
