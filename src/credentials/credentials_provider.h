#pragma once
// Temporary credentials from a source that renews them. The base class keeps
// the last accepted set, decides when a fetch is due, retries failed fetches
// and asks the caller to accept changed credentials; a subclass only fetches.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "keltan/common/object.h"
#include "store/zel_auth.h"

namespace ZelFileSystem {

using keltan::objstore_from_keltan::CredentialParameters;

struct RefreshResult {
    static constexpr uint64_t kNoMoreCalls = UINT64_MAX;

    // A copy of the credentials after a successful fetch, changed or not.
    std::shared_ptr<CredentialParameters> credentials;
    // How long to wait before the next call; kNoMoreCalls: none is needed.
    uint64_t delay_us = 0;
};

class CredentialsProvider : public Object {
public:
    using AcceptFn = std::function<bool(const CredentialParameters&)>;

    // The polling period while credentials are valid or a fetch failed.
    static constexpr uint64_t kPollDelayUs = 15'000'000;
    // A fetch is due once fewer than this many seconds of validity remain.
    static constexpr int64_t kRenewBeforeExpirySec = 1200;

    explicit CredentialsProvider(uint64_t refresh_interval = 0) : refresh_interval(refresh_interval) {}

    // One step of the schedule: expiry-driven when refresh_interval is 0,
    // fixed-interval otherwise.
    virtual RefreshResult refresh_credentials(const AcceptFn& accept);
    // Fetches one set: 0 with both outputs filled, or a negative errno.
    // `expiration`: seconds since the epoch, -1 for never, 0 for unknown.
    virtual int get_credentials(CredentialParameters& out, int64_t& expiration);

    RefreshResult refresh_with_fixed_interval(const AcceptFn& accept);
    bool is_credentials_changed(const CredentialParameters& fresh, int64_t fresh_expiration) const;

    uint64_t refresh_interval = 0;
    CredentialParameters credentials;
    int64_t expiration = 0;
    int64_t last_refresh = 0;

private:
    // Up to three attempts, 100 ms apart; 0 or the last attempt's result.
    int fetch_with_retries(CredentialParameters& out, int64_t& expiration);
    bool no_fetcher_ = false;  // set by the base get_credentials
};

// The caller owns the providers.
CredentialsProvider* new_process_creds_provider(std::string_view command, uint64_t refresh_interval);
CredentialsProvider* new_vro_role_creds_provider(std::string_view role);

}  // namespace ZelFileSystem
