/*
 * Checks how OpenSSL error codes become errno values, both for one packed code and for the
 * thread's error queue, which outlives a test and must be empty after a drain.
 */
#include "keltan/net/tls_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace keltan::net {
namespace {

TEST(TLSErrorTest, ReasonsMapToErrno) {
    struct Case {
        int reason;
        int expected;
    } cases[] = {
        {ERR_R_BIO_LIB, ECONNRESET},
        {ERR_R_FATAL, EIO},
        {ERR_R_MALLOC_FAILURE, EIO},
        {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, EIO},
        {ERR_R_PASSED_NULL_PARAMETER, EIO},
        {ERR_R_INTERNAL_ERROR, EIO},
        {ERR_R_DISABLED, EIO},
        {SSL_R_CERTIFICATE_VERIFY_FAILED, EPERM},
        {SSL_R_WRONG_VERSION_NUMBER, EPERM},
    };
    for (auto& c : cases)
        EXPECT_EQ(tls_error_to_errno(ERR_PACK(ERR_LIB_SSL, 0, c.reason)), c.expected) << c.reason;
}

TEST(TLSErrorTest, EmptyQueueKeepsErrno) {
    ERR_clear_error();
    // A marker value: with nothing queued, the drain must not touch it.
    errno = ETIMEDOUT;
    drain_tls_errors_to_errno();
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(TLSErrorTest, NewestQueuedErrorDecides) {
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    // Raised last, so it decides: the older verification failure alone would have given EPERM.
    ERR_raise(ERR_LIB_SSL, ERR_R_BIO_LIB);
    drain_tls_errors_to_errno();
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace keltan::net
