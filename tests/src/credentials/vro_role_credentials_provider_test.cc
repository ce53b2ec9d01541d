/*
 * Checks how a role setting becomes a document address and a token address, and how a fetch then
 * gets a token, reads the role's document and turns it into credentials or an error code. The
 * fixture runs one emulated metadata service for the whole suite, so its request log, its faults
 * and its current credentials are shared between tests. For that reason traffic is judged from a
 * mark taken just before the fetch, and faults are cleared again after use. Log lines are compared
 * too, since they tell at which of the two requests a fetch failed.
 */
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

// A setting that is not taken as a full URL must stay one path segment below kVroUrlBase, so "/",
// "?", "#", ":" and line breaks are percent-encoded: "http:/" ends as "http%3A%2F". The https
// address is escaped as well. Only the complete http URL is kept, and then the token address moves
// to its host and port.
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

// Credentials rotated by one test stay rotated for the tests after it, so no test may count on a
// particular access key.
class VroRoleProvider : public zelfs::testing::CredentialsSuite {
protected:
    static void SetUpTestSuite() {
        // With a token required, a document request without one is answered with 401. The lifetime
        // of 3600 s is what the expiration check with its margin of 600 s relies on.
        zelsim = new zelfs::testing::Zelsim({"--key", "kid:ksecret", "--bucket", "bkt", "--imds-require-token", "--role", "reader", "--cred-ttl", "3600"});
    }
    static void TearDownTestSuite() {
        delete zelsim;
        zelsim = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test talks to an emulator that
    // did not start.
    void SetUp() override {
        CredentialsSuite::SetUp();
        ASSERT_TRUE(zelsim->started());
    }
    // Runs even when an ASSERT left the test early; a fault still queued would otherwise hit the
    // next test.
    void TearDown() override {
        zelsim->clear_faults();
        CredentialsSuite::TearDown();
    }
    // Gives a full URL, which the provider uses unescaped, so the requests go to the emulator's
    // port instead of kVroUrlBase.
    static std::string role_url(const std::string& role) {
        return "http://127.0.0.1:" + std::to_string(zelsim->imds_port()) +
               "/latest/meta-data/vro/security-credentials/" + role;
    }

    static inline zelfs::testing::Zelsim* zelsim = nullptr;
};

TEST_F(VroRoleProvider, FetchesRoleCredentialsWithAToken) {
    std::unique_ptr<CredentialsProvider> p(new_vro_role_creds_provider(role_url("reader")));
    int accepted = 0;
    // The callback accepts what it is given, since the counter is 1 or more after the increment,
    // and the counter later shows that it was asked exactly once.
    auto r = p->refresh_credentials([&](const CredentialParameters&) { return ++accepted > 0; });
    ASSERT_TRUE(r.credentials);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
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

// The metadata requests logged so far, from request `from` on.
std::vector<zelfs::testing::LoggedRequest> metadata_requests(zelfs::testing::Zelsim* sim, size_t from) {
    auto all = sim->requests();
    // The mark is clamped to the log's size: one past the end gives an empty vector instead of an
    // iterator out of range.
    return std::vector<zelfs::testing::LoggedRequest>(all.begin() + std::min(from, all.size()), all.end());
}

// Two fetches must log PUT, GET, PUT, GET. A token kept from the first fetch would leave three
// requests.
TEST_F(VroRoleProvider, EachFetchAsksForItsOwnToken) {
    size_t from = zelsim->requests().size();
    VroRoleCredentialsProvider p(role_url("reader"));
    CredentialParameters out;
    int64_t expiration = 0;
    ASSERT_EQ(p.get_credentials(out, expiration), 0);
    ASSERT_EQ(p.get_credentials(out, expiration), 0);
    auto log = metadata_requests(zelsim, from);
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
        EXPECT_EQ(log[i].method, "PUT");
        EXPECT_EQ(log[i].target, "/latest/api/token");
        ASSERT_NE(log[i].header(kHVXMetadataTokenHeaderTTL), nullptr);
        EXPECT_EQ(*log[i].header(kHVXMetadataTokenHeaderTTL), "180");
        EXPECT_EQ(log[i + 1].method, "GET");
        EXPECT_EQ(log[i + 1].status, 200);
        EXPECT_NE(log[i + 1].header(kHVXMetadataTokenHeader), nullptr);
    }
    EXPECT_NE(*log[1].header(kHVXMetadataTokenHeader), "") ;
}

// Each row spoils either the token request or the document request and names the return code, the
// log line and whether the document was asked for with a token. A refused token does not end the
// fetch: the document is still requested, and its 401 decides the result.
TEST_F(VroRoleProvider, AnswersOfTheEndpoint) {
    using zelfs::testing::FaultRule;
    const std::string doc_path = "/latest/meta-data/vro/security-credentials/reader";
    struct Case {
        const char* name;
        std::vector<FaultRule> rules;
        int result;
        bool token_sent;
        std::string message;
    } cases[] = {
        {"token refused: asked without token", {FaultRule("error").method("PUT").key_prefix("/latest/api/token").number("status", 403)},
         -EIO, false, "failed to get hvx metadata token: `, error: 403"},
        {"token without length: empty token",
         {FaultRule("respond").method("PUT").key_prefix("/latest/api/token").text("body", "tok").text("content_length", "none")},
         -EIO, false, "failed to get hvx metadata: " + role_url("reader") + ", status: 401"},
        {"document without Expiration",
         {FaultRule("respond").method("GET").key_prefix(doc_path).text("body", R"({"AccessKeyId":"a","AccessKeySecret":"b"})")},
         0, true, "Success to get vro role creds, expiration: "},
        {"document without secret",
         {FaultRule("respond").method("GET").key_prefix(doc_path).text("body", R"({"AccessKeyId":"a"})")}, -EINVAL, true,
         "failed to parse vro role: " + role_url("reader") + ": AccessKeySecret is missing"},
        {"document cut short", {FaultRule("short_body").method("GET").key_prefix(doc_path).number("after_bytes", 10)}, -EIO,
         true, "failed to read hvx metadata: " + role_url("reader") + ", error: "},
        {"document longer than 1 MiB",
         {FaultRule("respond").method("GET").key_prefix(doc_path).text("body", "{}").number("content_length", 2 << 20)},
         -EIO, true, "failed to read hvx metadata: " + role_url("reader") + ", error: "},
        {"redirect not followed",
         {FaultRule("respond").method("GET").key_prefix(doc_path).number("status", 302).raw("headers", R"({"Location":"http://127.0.0.1:1/x"})")},
         -EIO, true, "failed to get hvx metadata: " + role_url("reader") + ", status: 302"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each rule serves a single request, so a row affects only its own fetch.
        for (auto& rule : c.rules) ASSERT_EQ(zelsim->add_fault(rule.count(1)), 200);
        VroRoleCredentialsProvider p(role_url("reader"));
        std::string message = c.message;
        // The backtick in the first row stands for the token address, which is known only once the
        // provider exists.
        if (auto at = message.find('`'); at != std::string::npos) message.replace(at, 1, p.token_url);
        size_t from = zelsim->requests().size();
        size_t lines = log_.texts().size();
        CredentialParameters out;
        // A start value that no row expects, so the 0 checked for the document without Expiration
        // must have been written by the call.
        int64_t expiration = -7;
        EXPECT_EQ(p.get_credentials(out, expiration), c.result);
        EXPECT_EQ(count_messages(message, lines), 1);
        auto log = metadata_requests(zelsim, from);
        // Both requests are expected in every row, the refused token included.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].header(kHVXMetadataTokenHeader) != nullptr, c.token_sent);
        if (c.result == 0) {
            EXPECT_EQ(out.access_key_id, "a");
            EXPECT_EQ(out.security_token, "");
            EXPECT_EQ(expiration, 0);
        }
        zelsim->clear_faults();
    }
}

// The token request succeeds here; it is the document of a role the emulator does not serve that
// gives 404 and thus -EIO.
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
    // The zeroed port lets the kernel choose a free one, and getsockname then reads which it was.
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
    // Unlike a refused token, a failed connection ends the fetch before the document is requested.
    // The colon right after "metadata" keeps this text from matching the token line.
    EXPECT_EQ(count_messages("failed to get hvx metadata: "), 0);
}

}  // namespace
}  // namespace ZelFileSystem
