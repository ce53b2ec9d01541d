/*
 * Checks how a TLS context is built and configured: which mixes of certificate, key and pass
 * phrase new_tls_context accepts, and what the setters for pass phrase, CA text and CA location
 * return. The key material comes from test_certs(), shared with the other TLS tests of the process
 * and only read here. Where the reason of a failure matters, a ScopedLogger points the default
 * logger at a CaptureLogOutput for one scope, and the test searches the captured text. No
 * connection is made.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "keltan/net/tls.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/keltan/net/tls_test_certs.h"

namespace keltan::net {
namespace {

using testing::test_certs;
using Context = std::unique_ptr<TLSContext>;

// Looks for a fragment rather than a whole line, so error details that follow the expected text do
// not matter. An empty log gives false.
bool any_line_has(CaptureLogOutput& out, const std::string& text) {
    for (auto& line : out.texts())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(TLSContextTest, CertificateAndKeyCombinations) {
    auto& c = test_certs();
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* pass_phrase;
        const char* failure;  // null when the context must be made
    } cases[] = {
        {"no own certificate", nullptr, nullptr, nullptr, nullptr},
        {"matching pair", c.localhost.cert.c_str(), c.localhost.key.c_str(), nullptr, nullptr},
        {"encrypted key with its pass phrase", c.localhost.cert.c_str(), c.encrypted_key.c_str(),
         testing::TestCerts::kPassPhrase, nullptr},
        {"encrypted key without a pass phrase", c.localhost.cert.c_str(), c.encrypted_key.c_str(), nullptr,
         "Failed to set TLS pkey"},
        {"encrypted key with a wrong pass phrase", c.localhost.cert.c_str(), c.encrypted_key.c_str(), "wrong",
         "Failed to set TLS pkey"},
        {"key without a certificate", nullptr, c.localhost.key.c_str(), nullptr, "Failed to set TLS pkey"},
        {"key of another certificate", c.localhost.cert.c_str(), c.other.key.c_str(), nullptr,
         "Failed to set TLS pkey"},
        {"certificate that is no PEM", "not a certificate", nullptr, nullptr, "Failed to read X509 cert: "},
    };
    for (auto& k : cases) {
        // Made anew for each case, so a message logged by an earlier case cannot satisfy a later
        // one.
        CaptureLogOutput out;
        ScopedLogger scope(default_logger, &out, ALOG_DEBUG);
        Context ctx(new_tls_context(k.cert, k.key, k.pass_phrase, TLSVersion::TLSv1_2));
        if (!k.failure) {
            EXPECT_NE(ctx, nullptr) << k.name;
        } else {
            EXPECT_EQ(ctx, nullptr) << k.name;
            EXPECT_TRUE(any_line_has(out, k.failure)) << k.name;
        }
    }
}

TEST(TLSContextTest, EveryVersionMakesAContext) {
    // The last entry is a raw 7 cast to the enum; it too must give a context rather than null.
    for (auto v : {TLSVersion::AnyVersion, TLSVersion::TLSv1_1, TLSVersion::TLSv1_2, TLSVersion(7)})
        EXPECT_NE(Context(new_tls_context(nullptr, nullptr, nullptr, v)), nullptr) << int(v);
}

TEST(TLSContextTest, PassPhraseIsCappedAt4095Characters) {
    Context ctx(new_tls_context(nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    // The result is a character count: 6 for "secret", but 4095 for the 5000 characters below, so
    // a long phrase is cut and not refused.
    EXPECT_EQ(ctx->set_pass_phrase("secret"), 6);
    EXPECT_EQ(ctx->set_pass_phrase(std::string(5000, 'p').c_str()), 4095);
}

TEST(TLSContextTest, CaCertFromPemText) {
    auto& c = test_certs();
    Context ctx(new_tls_context(nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    {
        CaptureLogOutput out;
        ScopedLogger scope(default_logger, &out, ALOG_DEBUG);
        // Two PEM blocks joined in one string must both be loaded, hence the count of 2 in the
        // log.
        EXPECT_EQ(ctx->set_ca_cert((c.ca + c.untrusted.cert).c_str()), 0);
        EXPECT_TRUE(any_line_has(out, "Loaded 2 CA certificate(s) from PEM string"));
    }
    {
        CaptureLogOutput out;
        ScopedLogger scope(default_logger, &out, ALOG_DEBUG);
        EXPECT_EQ(ctx->set_ca_cert("no certificate here\n"), -1);
        EXPECT_TRUE(any_line_has(out, "Failed to read CA cert from PEM: "));
    }
    // Cleared so that the EINVAL below comes from the null call and not from the failed parse
    // before it.
    errno = 0;
    EXPECT_EQ(ctx->set_ca_cert(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(TLSContextTest, CaFileAndPath) {
    auto& c = test_certs();
    Context ctx(new_tls_context(nullptr, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    errno = 0;
    EXPECT_EQ(ctx->set_ca_file(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ctx->set_ca_file((c.dir / "missing.crt").c_str(), nullptr), -1);
    // Either argument may be null as long as the other is given; only the pair of nulls above
    // gives EINVAL.
    EXPECT_EQ(ctx->set_ca_file(c.ca_file.c_str(), nullptr), 0);
    EXPECT_EQ(ctx->set_ca_file(nullptr, c.dir.path().c_str()), 0);
    EXPECT_EQ(ctx->set_verify_mode(VerifyMode::None), 0);
}

}  // namespace
}  // namespace keltan::net
