#include "src/credentials/vro_role_credentials_provider.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/src/credentials/credentials_suite.h"
#include "tests/support/zelsim.h"

namespace ZelFileSystem {
namespace {

TEST(VroRoleUrl, RoleNameIsEscapedAndFullUrlKept) {
    struct Case {
        const char* role;
        std::string url, token_url;
    } cases[] = {
        {"reader", std::string(kVroUrlBase) + "reader", std::string(kHVXMetadataTokenUrl)},
        {"../../api/token?x=1#f", std::string(kVroUrlBase) + "..%2F..%2Fapi%2Ftoken%3Fx%3D1%23f",
         std::string(kHVXMetadataTokenUrl)},
        {"r\r\nX-Injected: 1", std::string(kVroUrlBase) + "r%0D%0AX-Injected%3A%201", std::string(kHVXMetadataTokenUrl)},
        {"https://example.test/doc", std::string(kVroUrlBase) + "https%3A%2F%2Fexample.test%2Fdoc",
         std::string(kHVXMetadataTokenUrl)},
        {"http:/", std::string(kVroUrlBase) + "http%3A%2F", std::string(kHVXMetadataTokenUrl)},
        {"http://127.0.0.1:8123/latest/meta-data/vro/security-credentials/r",
         "http://127.0.0.1:8123/latest/meta-data/vro/security-credentials/r", "http://127.0.0.1:8123/latest/api/token"},
    };
    for (const auto& c : cases) {
        VroRoleCredentialsProvider p(c.role);
        EXPECT_EQ(p.url, c.url) << c.role;
        EXPECT_EQ(p.token_url, c.token_url) << c.role;
        EXPECT_EQ(p.refresh_interval, 0u);
    }
}

class VroRoleProvider : public zelfs::testing::CredentialsSuite {
protected:
    static void SetUpTestSuite() {
        zelsim = new zelfs::testing::Zelsim({"--key", "kid:ksecret", "--bucket", "bkt", "--imds-require-token", "--role", "reader", "--cred-ttl", "3600"});
    }
    static void TearDownTestSuite() {
        delete zelsim;
        zelsim = nullptr;
    }
    void SetUp() override {
        CredentialsSuite::SetUp();
        ASSERT_TRUE(zelsim->started());
    }
    void TearDown() override {
        zelsim->clear_faults();
        CredentialsSuite::TearDown();
    }
    static std::string role_url(const std::string& role) {
        return "http://127.0.0.1:" + std::to_string(zelsim->imds_port()) +
               "/latest/meta-data/vro/security-credentials/" + role;
    }

    static inline zelfs::testing::Zelsim* zelsim = nullptr;
};

TEST_F(VroRoleProvider, FetchesRoleCredentialsWithAToken) {
    std::unique_ptr<CredentialsProvider> p(new_vro_role_creds_provider(role_url("reader")));
    int accepted = 0;
    auto r = p->refresh_credentials([&](const CredentialParameters&) { return ++accepted > 0; });
    ASSERT_TRUE(r.credentials);
    EXPECT_EQ(r.credentials->access_key_id.rfind("STS.", 0), 0u);
    EXPECT_FALSE(r.credentials->access_key_secret.empty());
    EXPECT_FALSE(r.credentials->security_token.empty());
    EXPECT_EQ(r.delay_us, CredentialsProvider::kPollDelayUs);
    EXPECT_GT(p->expiration, ::time(nullptr) + 3000);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(count_messages("Success to get vro role creds, expiration: "), 1);
    EXPECT_TRUE(log_hides(r.credentials->access_key_secret));
    EXPECT_TRUE(log_hides(r.credentials->security_token));

    // A rotation is picked up by the next fetch.
    ASSERT_EQ(zelsim->rotate_credentials(), 200);
    CredentialParameters next;
    int64_t expiration = 0;
    ASSERT_EQ(p->get_credentials(next, expiration), 0);
    EXPECT_NE(next.access_key_id, r.credentials->access_key_id);
    EXPECT_GT(expiration, ::time(nullptr));
}

TEST_F(VroRoleProvider, UnknownRoleIsAnError) {
    VroRoleCredentialsProvider p(role_url("writer"));
    CredentialParameters out;
    int64_t expiration = 0;
    EXPECT_EQ(p.get_credentials(out, expiration), -EIO);
    EXPECT_EQ(count_messages("failed to get hvx metadata: " + p.url + ", status: 404"), 1);
}

TEST_F(VroRoleProvider, ClosedPortFailsAtTheTokenRequest) {
    // A port that was just free: bound, then closed without listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    VroRoleCredentialsProvider p("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/doc");
    CredentialParameters out;
    int64_t expiration = 0;
    int r = p.get_credentials(out, expiration);
    EXPECT_LT(r, 0);
    EXPECT_EQ(count_messages("failed to get hvx metadata token: " + p.token_url + ", error: "), 1);
    EXPECT_EQ(count_messages("failed to get hvx metadata: "), 0);
}

}  // namespace
}  // namespace ZelFileSystem
