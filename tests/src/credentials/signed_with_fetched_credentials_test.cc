// Credentials fetched by either provider sign requests that zelsim accepts,
// before and after the set changes.

#include <sys/uio.h>

#include <fstream>
#include <memory>
#include <string>

#include "src/credentials/process_credentials_provider.h"
#include "src/credentials/vro_role_credentials_provider.h"
#include "store/zel_client.h"
#include "tests/src/credentials/credentials_suite.h"
#include "tests/support/zelsim.h"

namespace ZelFileSystem {
namespace {

namespace zc = keltan::objstore_from_keltan;

// Joins the fixture's runtime and directory with an emulator that each test starts itself. The
// tests fetch a set, sign a write and a head request with it, then give the same client a second
// set and repeat. The key ID in the logged Authorization header shows which set signed.
class SignedWithFetchedCredentials : public zelfs::testing::CredentialsSuite {
protected:
    // A client of bucket "bkt" through the emulator's proxy; version 4 signatures with a region.
    static std::unique_ptr<zc::Client> client_of(const zelfs::testing::Zelsim& sim, CredentialParameters credentials,
                                                 const std::string& region = "") {
        zc::ClientOptions o;
        o.endpoint = "http://zel.test";
        o.bucket = "bkt";
        o.region = region;
        o.http_proxy = sim.proxy();
        // Without retries a rejected signature shows up as a failure of the first request.
        o.retry_times = 0;
        o.timeout = 10'000'000;
        return std::unique_ptr<zc::Client>(
            zc::new_zel_client(o, zc::new_basic_zel_authenticator(std::move(credentials))));
    }

    // Writes `key` and reads its head back; true when both were accepted.
    static bool write_and_head(zc::Client& client, const std::string& key) {
        std::string data = "signed by " + key;
        // The vector only points into data, which therefore has to live until put_object returns.
        iovec iov{data.data(), data.size()};
        zc::ObjectUploadOptions none;
        // Success is the full byte count, so a short write counts as a failure too.
        if (client.put_object(key, &iov, 1, none) != ssize_t(data.size())) return false;
        zc::ObjectHeaderMeta meta;
        return client.head_object(key, meta) == 0 && meta.size == int64_t(data.size());
    }

    // The Authorization header of the last request the emulator logged.
    static std::string last_authorization(const zelfs::testing::Zelsim& sim) {
        auto log = sim.requests();
        // The header lookup gives a null pointer for an absent header; that case and an empty log
        // both yield an empty string.
        if (log.empty() || !log.back().header("Authorization")) return "";
        return *log.back().header("Authorization");
    }
};

TEST_F(SignedWithFetchedCredentials, ProcessProviderBeforeAndAfterTheCommandChangesItsSet) {
    // The emulator knows both pairs from the start, so only the client's set changes between the
    // two halves.
    zelfs::testing::Zelsim sim({"--key", "pkid1:psecret1", "--key", "pkid2:psecret2:ptoken2", "--bucket", "bkt"});
    ASSERT_TRUE(sim.started());
    std::ofstream(dir_ + "/doc.json") << R"({"AccessKeyId":"pkid1","AccessKeySecret":"psecret1"})";
    std::unique_ptr<CredentialsProvider> p(new_process_creds_provider(script("creds.sh", "cat " + dir_ + "/doc.json"), 0));

    auto first = p->refresh_credentials([](const CredentialParameters&) { return true; });
    ASSERT_TRUE(first.credentials);
    auto client = client_of(sim, *first.credentials);
    EXPECT_TRUE(write_and_head(*client, "process/first"));
    EXPECT_EQ(last_authorization(sim).rfind("ZEL pkid1:", 0), 0u) << last_authorization(sim);

    // The command now prints the second pair, with its token.
    std::ofstream(dir_ + "/doc.json")
        << R"({"AccessKeyId":"pkid2","AccessKeySecret":"psecret2","SecurityToken":"ptoken2"})";
    // Fetched directly, because the first document has no expiration and a refresh would have no
    // reason to run the command again.
    CredentialParameters next;
    int64_t expiration = 0;
    ASSERT_EQ(p->get_credentials(next, expiration), 0);
    // Checked before the set is moved into the client, after which next can no longer be relied
    // on.
    ASSERT_EQ(next.access_key_id, "pkid2");
    client->set_credentials(std::move(next));
    EXPECT_TRUE(write_and_head(*client, "process/second"));
    EXPECT_EQ(last_authorization(sim).rfind("ZEL pkid2:", 0), 0u) << last_authorization(sim);
    ASSERT_NE(sim.requests().back().header("x-zel-security-token"), nullptr);
    // The emulator logs the token's length in place of its text: "ptoken2" has 7 characters.
    EXPECT_EQ(*sim.requests().back().header("x-zel-security-token"), "<redacted 7>");
}

TEST_F(SignedWithFetchedCredentials, RoleProviderBeforeAndAfterARotation) {
    zelfs::testing::Zelsim sim({"--key", "kid:ksecret", "--bucket", "bkt", "--region", "zr-test-1", "--role", "reader",
                                "--imds-require-token", "--cred-ttl", "120"});
    ASSERT_TRUE(sim.started());
    // The emulator's port is only known once it has started, so the URL is built here; its last
    // part must match the role name given above.
    std::unique_ptr<CredentialsProvider> p(new_vro_role_creds_provider(
        "http://127.0.0.1:" + std::to_string(sim.imds_port()) + "/latest/meta-data/vro/security-credentials/reader"));

    auto first = p->refresh_credentials([](const CredentialParameters&) { return true; });
    ASSERT_TRUE(first.credentials);
    ASSERT_FALSE(first.credentials->security_token.empty());
    // Kept as a copy to compare with the ID after the rotation.
    const std::string first_id = first.credentials->access_key_id;
    auto client = client_of(sim, *first.credentials, "zr-test-1");
    EXPECT_TRUE(write_and_head(*client, "role/first"));
    // With a region the key ID stands in a Credential field, followed by a slash, instead of after
    // "ZEL " as in the test above.
    EXPECT_NE(last_authorization(sim).find("Credential=" + first_id + "/"), std::string::npos)
        << last_authorization(sim);

    ASSERT_EQ(sim.rotate_credentials(), 200);
    CredentialParameters next;
    int64_t expiration = 0;
    // Asks for the new set straight after the rotation, without depending on the refresh schedule.
    ASSERT_EQ(p->get_credentials(next, expiration), 0);
    // Copied first because next is moved into the client below, while the ID is still needed for
    // the header check.
    const std::string next_id = next.access_key_id;
    ASSERT_NE(next_id, first_id);
    EXPECT_GT(expiration, ::time(nullptr));
    client->set_credentials(std::move(next));
    EXPECT_TRUE(write_and_head(*client, "role/second"));
    EXPECT_NE(last_authorization(sim).find("Credential=" + next_id + "/"), std::string::npos)
        << last_authorization(sim);
    // The last logged request is the head request, so the token must be sent with reads as well.
    // Only its presence is checked, since the test does not set its value.
    ASSERT_NE(sim.requests().back().header("x-zel-security-token"), nullptr);
}

}  // namespace
}  // namespace ZelFileSystem
