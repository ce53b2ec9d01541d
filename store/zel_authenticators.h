#pragma once
// The two signers behind Authenticator, visible for tests and benchmarks.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/common/estring.h"
#include "keltan/common/object_cache.h"
#include "store/zel_auth.h"

namespace keltan::objstore_from_keltan {

class BasicAuthenticator : public Authenticator {
public:
    explicit BasicAuthenticator(CredentialParameters&& credentials) : credentials_(std::move(credentials)) {}

    int sign(keltan::net::http::Headers& headers, const SignParameters& params) override;
    void set_credentials(CredentialParameters&& credentials) override { credentials_ = std::move(credentials); }

    int sign_v1(keltan::net::http::Headers& headers, const SignParameters& params,
                const CredentialParameters& credentials);
    int sign_v4(keltan::net::http::Headers& headers, const SignParameters& params,
                const CredentialParameters& credentials);

    // The canonical lines ("name:value\n") of the headers whose names begin
    // with "x-zel" and, `with_content`, of "content-md5" and "content-type".
    static void append_headers(estring& out, const keltan::net::http::Headers& headers, bool with_content);
    // Two lower-case hex digits per byte, high nibble first.
    static void hex(estring& out, const unsigned char* bytes, size_t size);

    std::string_view gmt_date() const { return gmt_date_; }
    std::string_view iso_date() const { return iso_date_; }

private:
    // Formats the two dates again when they are older than a minute.
    void refresh_dates();

    char gmt_date_[64] = {};
    char iso_date_[64] = {};
    int64_t date_refreshed_at_ = 0;
    CredentialParameters credentials_;
};

class CachedAuthenticator : public Authenticator {
public:
    // The signature headers of one request, by name.
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    using Cache = ObjectCache<std::string, HeaderList*>;

    CachedAuthenticator(Authenticator* inner, uint32_t seconds);
    ~CachedAuthenticator() override;

    int sign(keltan::net::http::Headers& headers, const SignParameters& params) override;
    void set_credentials(CredentialParameters&& credentials) override;

    uint32_t cache_seconds() const { return cache_seconds_; }

private:
    std::shared_ptr<Cache> make_cache() const;

    Authenticator* inner_;
    uint32_t cache_seconds_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace keltan::objstore_from_keltan
