#pragma once
// A keltan runtime per test and one emulator per test suite, with a key
// pair, a temporary key with its token and a fixed region, for the tests of
// the protocol client.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keltan/init.h"
#include "store/zel_auth.h"
#include "tests/support/zelsim.h"

namespace keltan::objstore_from_keltan::testing {

inline constexpr std::string_view kKeyId = "kid";
inline constexpr std::string_view kSecret = "ksecret/with+odd=chars";
inline constexpr std::string_view kTokenKeyId = "tid";
inline constexpr std::string_view kTokenSecret = "tsecret-value";
inline constexpr std::string_view kToken = "token-value-for-tid";
inline constexpr std::string_view kBucket = "bkt";
inline constexpr std::string_view kRegion = "zr-test-1";

inline CredentialParameters key_pair() {
    return {std::string(kKeyId), std::string(kSecret), ""};
}
inline CredentialParameters token_key() {
    return {std::string(kTokenKeyId), std::string(kTokenSecret), std::string(kToken)};
}

class ZelsimSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() { start(false); }
    // With `tls`, the emulator also terminates HTTPS tunnels (its start takes longer).
    static void start(bool tls) {
        zelsim = new zelfs::testing::Zelsim(
            {"--key", std::string(kKeyId) + ":" + std::string(kSecret), "--key",
             std::string(kTokenKeyId) + ":" + std::string(kTokenSecret) + ":" + std::string(kToken), "--bucket",
             std::string(kBucket), "--region", std::string(kRegion)},
            tls);
    }
    static void TearDownTestSuite() {
        delete zelsim;
        zelsim = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(zelsim->started());
        ASSERT_EQ(keltan::init(INIT_EVENT_EPOLL, 0, {}), 0);
    }
    void TearDown() override {
        zelsim->clear_faults();
        release_runtime_objects();
        keltan::fini();
    }
    // Objects that must go before the runtime stops.
    virtual void release_runtime_objects() {}

    static inline zelfs::testing::Zelsim* zelsim = nullptr;
};

}  // namespace keltan::objstore_from_keltan::testing
