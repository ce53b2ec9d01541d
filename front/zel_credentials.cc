/*
 * Moves the secret variables out of the environment into one process-wide record, then picks the
 * key pair the stores start with. take_environment_secrets has to run before get_zel_credentials,
 * which reads that record and not the environment. select_store_credentials then clears or checks
 * the chosen pair.
 */
#include "front/zel_credentials.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "front/option_given.h"
#include "options/zelfs_flags.h"
#include "src/common/zelfs_log.h"
#include "store/credential_check.h"

namespace {

EnvironmentSecrets taken_secrets;

// The value of `name`, then gone from the environment with every entry of
// that name blanked in place.
std::optional<std::string> take_variable(const char* name) {
    const char* value = getenv(name);
    if (!value) return std::nullopt;
    // The copy comes first because getenv points into the very bytes that the loop zeroes.
    std::string text = value;
    // With the "=" only the whole name matches, so a longer name that starts the same is left
    // alone.
    const std::string prefix = std::string(name) + "=";
    for (char** entry = environ; *entry; ++entry) {
        if (std::string_view(*entry).starts_with(prefix)) {
            char* const text_start = *entry + prefix.size();
            std::memset(text_start, 0, strlen(text_start));
        }
    }
    unsetenv(name);
    return text;
}

}  // namespace

void take_environment_secrets() {
    taken_secrets.key_id = take_variable("ZEL_ACCESS_KEY_ID").value_or("");
    taken_secrets.secret = take_variable("ZEL_ACCESS_KEY_SECRET").value_or("");
    // Stays nullopt when unset, so an empty proxy value can be told from none; the two keys fold
    // both cases into an empty string.
    taken_secrets.proxy = take_variable("ZELFS_PROXY");
}

const EnvironmentSecrets& environment_secrets() { return taken_secrets; }

ZelKeyPair get_zel_credentials() {
    // One option alone is not enough: the pair then comes wholly from the environment record,
    // never half from each.
    if (option_given("zel_access_key_id") && option_given("zel_access_key_secret"))
        return {FLAGS_zel_access_key_id, FLAGS_zel_access_key_secret,
                "the options --zel_access_key_id and --zel_access_key_secret"};
    return {taken_secrets.key_id, taken_secrets.secret,
            "the environment variables ZEL_ACCESS_KEY_ID and ZEL_ACCESS_KEY_SECRET"};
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
    return keltan::objstore_from_keltan::check_credentials({keys->key_id, keys->secret, ""}, keys->source);
}
