/*
 * Runs one step of the renewal schedule per call and tells the caller how long to wait before the
 * next. A step checks whether a fetch is due, fetches with retries into a local set, offers a
 * changed set to the accept callback and stores it once accepted. A failed or refused step keeps
 * the stored credentials and asks for another call in 15 s.
 */
#include "src/credentials/credentials_provider.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "keltan/thread/thread.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem {
namespace {

constexpr int kFetchAttempts = 3;
constexpr uint64_t kRetryPauseUs = 100'000;

int64_t wall_clock_sec() { return static_cast<int64_t>(::time(nullptr)); }

std::shared_ptr<CredentialParameters> share(const CredentialParameters& c) {
    return std::make_shared<CredentialParameters>(c);
}

}  // namespace

// The flag lets the retry loop tell a missing fetcher from a subclass whose own fetch returned
// -ENOSYS.
int CredentialsProvider::get_credentials(CredentialParameters&, int64_t&) {
    no_fetcher_ = true;
    return -ENOSYS;
}

int CredentialsProvider::fetch_with_retries(CredentialParameters& out, int64_t& fresh_expiration) {
    int r = -ENOSYS;
    for (int attempt = 0; attempt < kFetchAttempts; attempt++) {
        auto start = std::chrono::steady_clock::now();
        r = get_credentials(out, fresh_expiration);
        // A provider that cannot fetch fails at once, neither logged nor retried.
        if (no_fetcher_) return -ENOSYS;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ZLOG_INFO("get_credentials attempt ` completed in ` us, r: `", attempt, us.count(), r);
        if (r == 0) return 0;
        keltan::thread_usleep(kRetryPauseUs);
    }
    return r;
}

bool CredentialsProvider::is_credentials_changed(const CredentialParameters& fresh, int64_t fresh_expiration) const {
    // An empty stored key id counts as a change, so the first set fetched has to pass the accept
    // callback.
    return credentials.access_key_id.empty() || credentials.access_key_id != fresh.access_key_id ||
           credentials.access_key_secret != fresh.access_key_secret ||
           credentials.security_token != fresh.security_token || expiration != fresh_expiration;
}

// With expiration 10000, a call at 8800 skips the fetch, since 8800 + 1199 is below 10000; at 8801
// the sum reaches 10000 and the fetch is due.
RefreshResult CredentialsProvider::refresh_credentials(const AcceptFn& accept) {
    if (refresh_interval != 0) return refresh_with_fixed_interval(accept);
    // 0 (unknown) and -1 (never; only reached before the first fetch) are due.
    if (wall_clock_sec() + kRenewBeforeExpirySec - 1 < expiration) return {nullptr, kPollDelayUs};
    CredentialParameters fresh;
    int64_t fresh_expiration = 0;
    if (fetch_with_retries(fresh, fresh_expiration) != 0) return {nullptr, kPollDelayUs};
    if (is_credentials_changed(fresh, fresh_expiration) && !accept(fresh)) {
        // Zero makes the next call fetch again, even if the stored set still had time left.
        expiration = 0;
        return {nullptr, kPollDelayUs};
    }
    credentials = fresh;
    expiration = fresh_expiration;
    return {share(credentials), expiration == -1 ? RefreshResult::kNoMoreCalls : kPollDelayUs};
}

RefreshResult CredentialsProvider::refresh_with_fixed_interval(const AcceptFn& accept) {
    int64_t now = wall_clock_sec();
    int64_t due = last_refresh + static_cast<int64_t>(refresh_interval);
    // With an interval of 300, a last refresh at 1000 and a call at 1100, the wait is 200 s,
    // returned as 200,000,000 us.
    if (last_refresh > 0 && now < due) return {nullptr, static_cast<uint64_t>(due - now) * 1'000'000};
    CredentialParameters fresh;
    int64_t ignored = 0;
    if (fetch_with_retries(fresh, ignored) != 0) return {nullptr, kPollDelayUs};
    // The fetched expiration plays no part here; the stored one stays 0.
    if (is_credentials_changed(fresh, expiration) && !accept(fresh)) {
        last_refresh = 0;
        return {nullptr, kPollDelayUs};
    }
    credentials = fresh;
    // The clock is read again here, so the interval counts from acceptance, not from the start of
    // the fetch.
    last_refresh = wall_clock_sec();
    return {share(credentials), refresh_interval * 1'000'000};
}

}  // namespace ZelFileSystem
