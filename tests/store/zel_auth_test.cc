#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keltan/net/base64.h"
#include "keltan/net/http/client.h"
#include "keltan/net/http/url.h"
#include "keltan/thread/clock.h"
#include "store/zel_authenticators.h"
#include "tests/store/zelsim_suite.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::net::http::Client;
using keltan::net::http::Headers;
using keltan::net::http::Verb;
using testing::kBucket;
using testing::kRegion;
using KV = std::pair<std::string_view, std::string_view>;

// A request of the zel service as the request builders leave it: URL, query
// (as sent, sorted) and headers in place, ready to be signed.
struct TestRequest {
    Verb verb = Verb::GET;
    std::string key = {};
    std::vector<KV> query = {};
    std::vector<KV> headers = {};
    std::string body = {};
};

// The header buffer and query storage of one request, without sending it.
class Prepared {
public:
    Prepared(Client* client, const TestRequest& r, std::string_view region)
        : key_(r.key), body_(r.body), url_(url_of(r)), op_(client, r.verb, url_) {
        op_.retry = 0;
        for (auto [n, v] : r.headers) op_.req.headers.insert(n, v);
        if (!r.body.empty() || r.verb == Verb::PUT || r.verb == Verb::POST) {
            op_.req.headers.insert("Content-Length", std::to_string(r.body.size()));
            op_.body_buffer = {body_.data(), body_.size()};
        }
        params.region = region;
        params.bucket = kBucket;
        params.object = key_;
        params.verb = r.verb;
        for (const KV& kv : r.query) query_.insert(kv);
        params.query_params = query_;
    }
    Client::Operation& op() { return op_; }
    Headers& headers() { return op_.req.headers; }

    Authenticator::SignParameters params;

private:
    static std::string url_of(const TestRequest& r) {
        std::string url = "http://" + std::string(kBucket) + ".zel.test/" + net::http::url_escape(r.key, true);
        char sep = '?';
        for (auto [k, v] : r.query) {
            url.append(1, sep).append(k);
            if (!v.empty()) url.append(1, '=').append(v);
            sep = '&';
        }
        return url;
    }

    std::string key_;
    std::string body_;
    std::string url_;
    Client::OperationOnStack<16383> op_;
    KV storage_[16];
    ordered_string_kv query_{storage_, 16};
};

std::string hmac_sha1_base64(std::string_view key, std::string_view text) {
    unsigned char mac[20];
    unsigned int size = 0;
    HMAC(EVP_sha1(), key.data(), key.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
         &size);
    std::string out;
    net::Base64Encode({reinterpret_cast<char*>(mac), size}, out);
    return out;
}

class SignerTest : public testing::ZelsimSuite {
protected:
    void SetUp() override {
        ZelsimSuite::SetUp();
        client.reset(net::http::new_http_client());
        client->set_proxy(zelsim->proxy());
    }
    void release_runtime_objects() override { client.reset(); }

    // Signs and sends the request; the status the emulator answered.
    int send(Authenticator* auth, const TestRequest& r, std::string_view region) {
        Prepared p(client.get(), r, region);
        EXPECT_EQ(auth->sign(p.headers(), p.params), 0);
        EXPECT_EQ(client->call(&p.op()), 0) << "errno " << errno;
        return p.op().status_code;
    }

    std::unique_ptr<Client> client;
};

// Requests of every shape the client sends, with the status that shows the
// signature was accepted (403 would be a refused signature).
std::vector<std::pair<TestRequest, int>> request_shapes() {
    return {
        {{Verb::PUT, "dir/a b", {}, {{"content-type", "text/plain"}}, "hello"}, 200},
        {{Verb::PUT, "md5", {}, {{"content-md5", "XUFAKrxLKna5cZ2REBfFkg=="}}, "hello"}, 200},
        {{Verb::GET, "dir/a b", {}, {{"x-zel-range-behavior", "standard"}, {"Range", "bytes=0-2"}}}, 206},
        {{Verb::HEAD, "dir/a b", {{"objectMeta", ""}}, {}}, 200},
        {{Verb::GET, "", {{"delimiter", "%2F"}, {"max-keys", "10"}, {"prefix", "dir%2F"}}, {}}, 200},
        {{Verb::GET, "", {{"continuation-token", "ZGly"}, {"list-type", "2"}, {"max-keys", "1"}}, {}}, 200},
        {{Verb::PUT, "up", {{"partNumber", "3"}, {"uploadId", "u1"}}, {}, "part"}, 404},
        {{Verb::POST, "app", {{"append", ""}, {"position", "0"}}, {}, "abc"}, 200},
        {{Verb::DELETE, "app", {}, {}}, 204},
        {{Verb::DELETE, "sp ace/~x", {}, {}}, 204},
        {{Verb::HEAD, "", {}, {}}, 200},
    };
}

TEST_F(SignerTest, EmulatorAcceptsBothVersionsWithAndWithoutToken) {
    struct Signer {
        const char* name;
        CredentialParameters credentials;
        std::string_view region;
    } signers[] = {
        {"v1", testing::key_pair(), ""},
        {"v1 token", testing::token_key(), ""},
        {"v4", testing::key_pair(), kRegion},
        {"v4 token", testing::token_key(), kRegion},
    };
    for (auto& s : signers) {
        std::unique_ptr<Authenticator> auth(new_basic_zel_authenticator(std::move(s.credentials)));
        for (const auto& [request, status] : request_shapes()) {
            SCOPED_TRACE(std::string(s.name) + " " + std::string(net::http::verb_text(request.verb)) + " " +
                         request.key);
            EXPECT_EQ(send(auth.get(), request, s.region), status);
        }
    }
    // Wrong secrets are refused, so acceptance above means the signatures are right.
    std::unique_ptr<Authenticator> wrong(new_basic_zel_authenticator({"kid", "not-the-secret", ""}));
    EXPECT_EQ(send(wrong.get(), {Verb::GET, "dir/a b"}, ""), 403);
    EXPECT_EQ(send(wrong.get(), {Verb::GET, "dir/a b"}, kRegion), 403);
}

TEST_F(SignerTest, WireCarriesTheHeadersOfEachVersion) {
    for (std::string_view region : {std::string_view(), kRegion}) {
        std::unique_ptr<Authenticator> auth(new_basic_zel_authenticator(testing::token_key()));
        const std::string key = "wire/" + std::string(region.empty() ? "v1" : "v4");
        ASSERT_EQ(send(auth.get(), {Verb::PUT, key, {}, {}, "x"}, region), 200);
        const auto logged = zelsim->requests();
        ASSERT_FALSE(logged.empty());
        const auto& r = logged.back();
        ASSERT_EQ(r.target, "http://bkt.zel.test/wire%2F" + key.substr(5));
        EXPECT_EQ(*r.header("x-zel-security-token"), "<redacted " + std::to_string(testing::kToken.size()) + ">");
        if (region.empty()) {
            EXPECT_TRUE(r.header("Date"));
            EXPECT_FALSE(r.header("x-zel-date"));
            EXPECT_FALSE(r.header("x-zel-content-sha256"));
            EXPECT_TRUE(r.header("Authorization")->starts_with("ZEL tid:"));
        } else {
            EXPECT_FALSE(r.header("Date"));
            EXPECT_EQ(r.header("x-zel-date")->size(), 16u);
            EXPECT_EQ(*r.header("x-zel-content-sha256"), "UNSIGNED-PAYLOAD");
            const std::string date8 = r.header("x-zel-date")->substr(0, 8);
            EXPECT_EQ(*r.header("Authorization"), "ZEL4-HMAC-SHA256 Credential=tid/" + date8 + "/" +
                                                      std::string(kRegion) +
                                                      "/zel/drovik_v4_request,Signature=<redacted 64>");
        }
    }
}

TEST_F(SignerTest, Version1StringToSign) {
    // The resource part of the string to sign for each query.
    struct Case {
        Verb verb;
        std::string key;
        std::vector<KV> query;
        std::vector<KV> headers;
        std::string expected;  // the string to sign after the date line
    } cases[] = {
        {Verb::GET, "dir/a b", {}, {{"x-zel-range-behavior", "standard"}},
         "x-zel-range-behavior:standard\n/bkt/dir/a b"},
        {Verb::PUT, "p", {{"partNumber", "3"}, {"uploadId", "u1"}}, {}, "/bkt/p?partNumber=3&uploadId=u1"},
        {Verb::POST, "p", {{"uploads", ""}}, {}, "/bkt/p?uploads"},
        {Verb::GET, "", {{"delimiter", "%2F"}, {"max-keys", "5"}, {"prefix", "a"}}, {}, "/bkt/"},
        {Verb::GET, "", {{"continuation-token", "dG9r"}, {"list-type", "2"}}, {}, "/bkt/?continuation-token=dG9r"},
        {Verb::POST, "", {{"delete", ""}}, {{"X-Zel-Upper", "not signed"}, {"x-zel-a", "1"}}, "x-zel-a:1\n/bkt/?delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Prepared p(client.get(), {c.verb, c.key, c.query, c.headers}, "");
        BasicAuthenticator auth(testing::key_pair());
        ASSERT_EQ(auth.sign(p.headers(), p.params), 0);
        const std::string date(p.headers().get_value("Date"));
        const std::string first_lines = std::string(net::http::verb_text(c.verb)) + "\n\n\n" + date + "\n";
        EXPECT_EQ(p.headers().get_value("Authorization"),
                  "ZEL kid:" + hmac_sha1_base64(testing::kSecret, first_lines + c.expected));
        EXPECT_EQ(date, auth.gmt_date());
    }
    // The content headers take the second and third lines.
    Prepared p(client.get(), {Verb::PUT, "c", {}, {{"content-type", "text/x"}, {"content-md5", "bWQ1"}}}, "");
    BasicAuthenticator auth(testing::key_pair());
    ASSERT_EQ(auth.sign(p.headers(), p.params), 0);
    const std::string text = "PUT\nbWQ1\ntext/x\n" + std::string(p.headers().get_value("Date")) + "\n/bkt/c";
    EXPECT_EQ(p.headers().get_value("Authorization"), "ZEL kid:" + hmac_sha1_base64(testing::kSecret, text));
}

TEST_F(SignerTest, ExistingSignatureHeadersStay) {
    Prepared p(client.get(), {Verb::GET, "k", {}, {{"Authorization", "first"}}}, "");
    BasicAuthenticator auth(testing::key_pair());
    ASSERT_EQ(auth.sign(p.headers(), p.params), 0);
    EXPECT_EQ(p.headers().get_value("Authorization"), "first");
    EXPECT_FALSE(p.headers().get_value("Date").empty());
}

TEST_F(SignerTest, SignatureThatDoesNotFitFailsTheRequest) {
    for (std::string_view region : {std::string_view(), kRegion}) {
        for (uint16_t capacity = 40; capacity < 400; capacity += 7) {
            char buf[400];
            Headers headers(buf, capacity);
            Authenticator::SignParameters params;
            params.region = region;
            params.bucket = kBucket;
            params.object = "k";
            BasicAuthenticator auth(testing::token_key());
            errno = 0;
            const int r = auth.sign(headers, params);
            if (r == 0) {
                // Signed: every header of the signature is there.
                EXPECT_FALSE(headers.get_value("Authorization").empty());
                EXPECT_FALSE(headers.get_value("x-zel-security-token").empty());
                EXPECT_NE(headers.get_value(region.empty() ? "Date" : "x-zel-date"), "");
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(errno, ENAMETOOLONG);
            }
        }
    }
}

// Whatever the credentials' source let through, a line break in them never
// becomes a header line of its own: signing fails and the request is not sent.
TEST_F(SignerTest, ALineBreakInACredentialFailsTheSignature) {
    const CredentialParameters cases[] = {
        {"kid\r\nX-Injected: yes", std::string(testing::kSecret), ""},
        {"kid\nX-Injected: yes", std::string(testing::kSecret), ""},
        {std::string(testing::kTokenKeyId), std::string(testing::kTokenSecret), "tok\r\nX-Injected: yes"},
    };
    for (std::string_view region : {std::string_view(), kRegion}) {
        for (const CredentialParameters& credentials : cases) {
            SCOPED_TRACE(credentials.access_key_id + credentials.security_token);
            Prepared p(client.get(), {Verb::GET, "k"}, region);
            BasicAuthenticator auth{CredentialParameters(credentials)};
            errno = 0;
            EXPECT_EQ(auth.sign(p.headers(), p.params), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(p.headers().get_value("X-Injected"), "");
            EXPECT_EQ(std::string_view(p.headers().buf(), p.headers().size()).find("X-Injected"),
                      std::string::npos);
        }
    }
}

// Counts the signatures that really get computed.
class CountingAuthenticator : public Authenticator {
public:
    explicit CountingAuthenticator(int* count) : inner_(testing::key_pair()), count_(count) {}
    int sign(Headers& headers, const SignParameters& params) override {
        ++*count_;
        return inner_.sign(headers, params);
    }
    void set_credentials(CredentialParameters&& c) override { inner_.set_credentials(std::move(c)); }

private:
    BasicAuthenticator inner_;
    int* count_;
};

std::vector<std::pair<std::string, std::string>> signature_headers(Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [n, v] : headers) {
        if (n == "Authorization" || n == "Date" || n.starts_with("x-zel-")) out.emplace_back(n, v);
    }
    return out;
}

TEST_F(SignerTest, CachedSignaturesOfPlainGets) {
    int signs = 0;
    std::unique_ptr<Authenticator> auth(new_cached_zel_authenticator(new CountingAuthenticator(&signs), 60));
    ASSERT_TRUE(dynamic_cast<CachedAuthenticator*>(auth.get()));
    for (std::string_view region : {std::string_view(), kRegion}) {
        SCOPED_TRACE(region);
        signs = 0;
        const std::string key = "cached/" + std::string(region);
        Prepared first(client.get(), {Verb::GET, key}, region);
        ASSERT_EQ(auth->sign(first.headers(), first.params), 0);
        Prepared second(client.get(), {Verb::GET, key}, region);
        ASSERT_EQ(auth->sign(second.headers(), second.params), 0);
        EXPECT_EQ(signs, 1);
        EXPECT_EQ(signature_headers(first.headers()), signature_headers(second.headers()));

        // Another verb or a query is always signed afresh.
        Prepared head(client.get(), {Verb::HEAD, key}, region);
        ASSERT_EQ(auth->sign(head.headers(), head.params), 0);
        Prepared symlink(client.get(), {Verb::GET, key, {{"symlink", ""}}}, region);
        ASSERT_EQ(auth->sign(symlink.headers(), symlink.params), 0);
        EXPECT_EQ(signs, 3);

        // A refresh replaces the entry, which later reads then use.
        Prepared refreshed(client.get(), {Verb::GET, key}, region);
        refreshed.params.refresh = true;
        ASSERT_EQ(auth->sign(refreshed.headers(), refreshed.params), 0);
        Prepared after(client.get(), {Verb::GET, key}, region);
        ASSERT_EQ(auth->sign(after.headers(), after.params), 0);
        EXPECT_EQ(signs, 4);

        // New credentials empty the cache.
        auth->set_credentials(testing::key_pair());
        Prepared renewed(client.get(), {Verb::GET, key}, region);
        ASSERT_EQ(auth->sign(renewed.headers(), renewed.params), 0);
        EXPECT_EQ(signs, 5);
    }
    // A cached signature is one the emulator accepts.
    std::unique_ptr<Authenticator> real(new_cached_zel_authenticator(new_basic_zel_authenticator(testing::key_pair()), 60));
    EXPECT_EQ(send(real.get(), {Verb::GET, "never/there"}, kRegion), 404);
    EXPECT_EQ(send(real.get(), {Verb::GET, "never/there"}, kRegion), 404);
}

// The runtime clock as a test moves it: `sign` runs with the clock at
// `at`, and the clock is read again from the system right after.
template <typename Sign>
void with_clock_at(uint64_t at, Sign&& sign) {
    keltan::now.store(at, std::memory_order_relaxed);
    sign();
    keltan::__update_now();
}

constexpr uint64_t kSecond = 1'000'000;

// A mount signs for days: its dates are formatted again once more than a
// minute of the runtime clock has passed, never within that minute.
TEST_F(SignerTest, DatesAreFormattedAgainOnceAMinuteHasPassed) {
    for (std::string_view region : {std::string_view(), kRegion}) {
        SCOPED_TRACE(region);
        BasicAuthenticator auth(testing::key_pair());
        // The dates of a signature made with the clock at `at`.
        auto dates_at = [&](uint64_t at) {
            Prepared p(client.get(), {Verb::GET, "dated"}, region);
            with_clock_at(at, [&] { EXPECT_EQ(auth.sign(p.headers(), p.params), 0); });
            return std::string(auth.gmt_date()) + "|" + std::string(auth.iso_date());
        };
        const uint64_t start = keltan::__update_now();
        const std::string first = dates_at(start);
        // The wall clock moves on by a second, which a new format would show.
        const time_t formatted = ::time(nullptr);
        while (::time(nullptr) == formatted) ::usleep(10'000);

        EXPECT_EQ(dates_at(start + 60 * kSecond), first);
        const std::string renewed = dates_at(start + 61 * kSecond);
        EXPECT_NE(renewed, first);
        // The minute starts again from the renewal.
        EXPECT_EQ(dates_at(start + 121 * kSecond), renewed);
        // Days later the dates are formatted from the wall clock again, and
        // the emulator, which allows a few minutes of skew, accepts them.
        Prepared p(client.get(), {Verb::GET, "never/there"}, region);
        with_clock_at(start + 3 * 86400 * kSecond, [&] { EXPECT_EQ(auth.sign(p.headers(), p.params), 0); });
        EXPECT_EQ(client->call(&p.op()), 0);
        EXPECT_EQ(p.op().status_code, 404);
    }
}

// A cached signature lives for its lifetime after its last use: a use within
// the lifetime starts it again, and the first use after it signs anew.
TEST_F(SignerTest, ACachedSignatureExpiresAfterItsLifetimeOfDisuse) {
    int signs = 0;
    std::unique_ptr<Authenticator> auth(new_cached_zel_authenticator(new CountingAuthenticator(&signs), 60));
    auto sign_at = [&](uint64_t at) {
        Prepared p(client.get(), {Verb::GET, "aging"}, kRegion);
        with_clock_at(at, [&] { EXPECT_EQ(auth->sign(p.headers(), p.params), 0); });
        return signature_headers(p.headers());
    };
    const uint64_t start = keltan::__update_now();
    const auto first = sign_at(start);
    // Used every 59 seconds, the entry stays, with the date it was made with.
    uint64_t at = start;
    for (int use = 0; use < 10; ++use) {
        at += 59 * kSecond;
        EXPECT_EQ(sign_at(at), first);
    }
    EXPECT_EQ(signs, 1);
    // Exactly the lifetime after the last use it is still there; after it, not.
    EXPECT_EQ(sign_at(at + 60 * kSecond), first);
    EXPECT_EQ(signs, 1);
    sign_at(at + 120 * kSecond + 1);
    EXPECT_EQ(signs, 2);
}

TEST_F(SignerTest, NoCacheForZeroSeconds) {
    Authenticator* inner = new_basic_zel_authenticator(testing::key_pair());
    std::unique_ptr<Authenticator> same(new_cached_zel_authenticator(inner, 0));
    EXPECT_EQ(same.get(), inner);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
