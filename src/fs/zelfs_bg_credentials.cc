// Credentials refresh: role or process credentials expire, so a thread of
// their own fetches new ones before that, proves them with a bucket check on
// a store of its own and only then installs them on every background store.

#include <cerrno>
#include <memory>

#include "keltan/thread/timer.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "src/fs/zelfs_bg_service.h"
#include "store/zel_store.h"

namespace ZelFileSystem {

int ZelFs::validate_creds(const CredentialParameters& credentials, bool first) {
    const ObjStoreOptions options = call_store([](IObjStore* store) { return *store->get_options(); });
    std::unique_ptr<ZelStore> probe(new_zel_store("", "", options));
    probe->set_credentials(CredentialParameters(credentials));
    // A bucket is created only while the mount starts.
    const int r = probe->check_bucket(first);
    if (r != 0) ZLOG_ERROR("fail to validate credentials, check_bucket r: `", r);
    return r;
}

void ZelFs::update_creds(const CredentialParameters& credentials) {
    for (uint32_t i = 0; i < obj_store_env_->count(); ++i) {
        run_on_store_vcpu(obj_store_env_->get_obj_store_env(i),
                          [&](IObjStore* store) { store->set_credentials(CredentialParameters(credentials)); });
    }
}

std::pair<int, uint64_t> ZelFs::do_refresh_creds(bool first) {
    int result = -EINVAL;
    const RefreshResult refreshed = creds_provider_->refresh_credentials([&](const CredentialParameters& fresh) {
        result = validate_creds(fresh, first);
        return result == 0;
    });
    // Also when unchanged, and therefore not proven again.
    if (refreshed.credentials) update_creds(*refreshed.credentials);
    return {result, refreshed.delay_us};
}

uint64_t ZelFs::refresh_creds() { return do_refresh_creds(false).second; }

int ZelFs::start_creds_refresher(std::promise<int>& first_result) {
    if (start_service_runtime("credentials refresher") != 0) {
        first_result.set_value(-EINVAL);
        return -1;
    }
    const auto [result, delay_us] = do_refresh_creds(true);
    first_result.set_value(result);
    {
        keltan::Timer timer(delay_us, {this, [](void* self) { return static_cast<ZelFs*>(self)->refresh_creds(); }});
        sleep_until_stopped(stop_);
    }
    return stop_service_runtime();
}

}  // namespace ZelFileSystem
