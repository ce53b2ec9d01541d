#include "front/zel_credentials.h"

#include <cerrno>
#include <cstdlib>

#include "front/option_given.h"
#include "options/zelfs_flags.h"
#include "src/common/zelfs_log.h"

namespace {

std::string env_or_empty(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

}  // namespace

ZelKeyPair get_zel_credentials() {
    if (option_given("zel_access_key_id") && option_given("zel_access_key_secret"))
        return {FLAGS_zel_access_key_id, FLAGS_zel_access_key_secret};
    return {env_or_empty("ZEL_ACCESS_KEY_ID"), env_or_empty("ZEL_ACCESS_KEY_SECRET")};
}

int select_store_credentials(bool hdfs, ZelKeyPair* keys) {
    // The file system's credentials refresher installs role or process
    // credentials once it runs; the stores start without keys.
    if (!FLAGS_vro_role.empty() || !FLAGS_credential_process.empty()) {
        *keys = {};
        return 0;
    }
    if (!hdfs && (keys->key_id.empty() || keys->secret.empty()))
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "empty credential, please set ak/sk, vro_role or credential_process");
    return 0;
}
