#include <array>

#include "store/request_headers.h"
#include "store/zel_authenticators.h"

namespace keltan::objstore_from_keltan {
namespace {

// The headers that make up a signature, in the order they are kept.
constexpr std::array<std::string_view, 5> to_cache_keys = {"Authorization", "x-zel-security-token", "x-zel-date",
                                                           "x-zel-content-sha256", "Date"};

}  // namespace

CachedAuthenticator::CachedAuthenticator(Authenticator* inner, uint32_t seconds)
    : inner_(inner), cache_seconds_(seconds), cache_(make_cache()) {}

CachedAuthenticator::~CachedAuthenticator() {
    cache_.reset();
    delete inner_;
}

std::shared_ptr<CachedAuthenticator::Cache> CachedAuthenticator::make_cache() const {
    const uint64_t lifespan = uint64_t(cache_seconds_) * 1'000'000;
    return std::make_shared<Cache>(lifespan, uint64_t(cache_seconds_) * 62'500);
}

void CachedAuthenticator::set_credentials(CredentialParameters&& credentials) {
    // Signatures made with the old credentials go with the old cache, once
    // the requests that hold its entries are done with them.
    cache_ = make_cache();
    inner_->set_credentials(std::move(credentials));
}

int CachedAuthenticator::sign(keltan::net::http::Headers& headers, const SignParameters& params) {
    // Only plain object reads are cached.
    if (params.verb != keltan::net::http::Verb::GET || !params.query_params.empty()) {
        return inner_->sign(headers, params);
    }
    std::string key;
    key.reserve(params.bucket.size() + 1 + params.object.size());
    key.append(params.bucket).append(1, '/').append(params.object);
    std::shared_ptr<Cache> cache = cache_;  // stays alive while its entry is held
    bool refresh = params.refresh;
    int signed_result = 0;
    auto build = [&]() -> HeaderList* {
        refresh = false;  // this very call makes the entry: it is fresh
        signed_result = inner_->sign(headers, params);
        if (signed_result != 0) return nullptr;
        auto* list = new HeaderList;
        for (std::string_view name : to_cache_keys) {
            auto it = headers.find(name);
            if (it != headers.end()) list->emplace_back(name, it.value());
        }
        return list;
    };
    for (;;) {
        Cache::Borrow entry = cache->borrow(key, build);
        if (!entry) return signed_result;
        if (refresh) {
            refresh = false;
            entry.recycle();
            continue;  // the release removes the stale entry; the next borrow builds anew
        }
        for (const auto& [name, value] : *entry) {
            if (insert_request_header(headers, name, value) < 0) return -1;
        }
        return 0;
    }
}

Authenticator* new_cached_zel_authenticator(Authenticator* inner, uint32_t seconds) {
    if (seconds == 0) return inner;
    return new CachedAuthenticator(inner, seconds);
}

}  // namespace keltan::objstore_from_keltan
