#pragma once
// Which access keys the stores start with, and the secrets the mount takes
// from its environment.

#include <optional>
#include <string>

struct ZelKeyPair {
    std::string key_id;
    std::string secret;
    const char* source = "";  // where they came from, for messages
};

// The secret environment variables the mount reads: ZEL_ACCESS_KEY_ID,
// ZEL_ACCESS_KEY_SECRET and ZELFS_PROXY (a proxy URL may carry a password).
struct EnvironmentSecrets {
    std::string key_id;  // empty when unset
    std::string secret;  // empty when unset
    std::optional<std::string> proxy;
};

// Reads the secret variables, then removes them from the environment, so
// that no command the mount runs (a credential process) inherits them; their
// texts are blanked first, since the process's initial environment stays
// readable in /proc/PID/environ. Called at the start of the mount start-up.
void take_environment_secrets();
// What take_environment_secrets read.
const EnvironmentSecrets& environment_secrets();

// Both key options when the user set both, else the ZEL_ACCESS_KEY_ID and
// ZEL_ACCESS_KEY_SECRET environment variables (empty when unset).
ZelKeyPair get_zel_credentials();

// The keys the stores start with: none when a role or a credential process
// will fetch them later. -EINVAL, logged, when the object store would start
// without keys (HDFS accepts empty keys) or when a key holds a control
// character.
int select_store_credentials(bool hdfs, ZelKeyPair* keys);
