#pragma once
// Client options that reach one bucket of the emulator over plain HTTP
// through its proxy, retrying after a millisecond and waiting up to ten
// seconds per attempt.

#include <string>

#include "store/zel_client.h"
#include "tests/support/zelsim.h"

namespace zelfs::testing {

inline void aim_at_zelsim(keltan::objstore_from_keltan::ClientOptions& o, const Zelsim& zelsim, std::string bucket) {
    o.endpoint = "http://zel.test";
    o.bucket = std::move(bucket);
    o.http_proxy = zelsim.proxy();
    o.retry_interval = 1000;
    // One emulator process answers all of a test's requests: under a sanitizer
    // and beside other tests, an answer (a copy in a rename of a thousand
    // objects, say) can take more than ten seconds.
    o.timeout = 60'000'000;
}

}  // namespace zelfs::testing
