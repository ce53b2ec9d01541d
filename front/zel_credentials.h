#pragma once
// Which access keys the stores start with.

#include <string>

struct ZelKeyPair {
    std::string key_id;
    std::string secret;
};

// Both key options when the user set both, else the ZEL_ACCESS_KEY_ID and
// ZEL_ACCESS_KEY_SECRET environment variables (empty when unset).
ZelKeyPair get_zel_credentials();

// The keys the stores start with: none when a role or a credential process
// will fetch them later. -EINVAL, logged, when the object store would start
// without keys; HDFS accepts empty keys.
int select_store_credentials(bool hdfs, ZelKeyPair* keys);
