/*
 * Keeps an SSL_CTX and the pass phrase that unlocks private keys, and lends the SSL_CTX to new
 * streams through context().
 */
#pragma once
// The OpenSSL-backed context behind TLSContext.

#include <openssl/ssl.h>

#include "keltan/net/tls.h"

namespace keltan::net {

class TLSContextImpl : public TLSContext {
public:
    // A null context() afterwards means the library refused to make one.
    explicit TLSContextImpl(TLSVersion version);
    ~TLSContextImpl() override;
    // The SSL_CTX can hold this object's address as callback data, so the object must stay where
    // it was built.
    TLSContextImpl(const TLSContextImpl&) = delete;
    TLSContextImpl& operator=(const TLSContextImpl&) = delete;

    int set_pass_phrase(const char* pass_phrase) override;
    int set_cert(const char* cert_pem) override;
    int set_pkey(const char* key_pem, const char* pass_phrase) override;
    int set_verify_mode(VerifyMode mode) override;
    int set_ca_cert(const char* ca_cert_pem) override;
    int set_ca_file(const char* ca_file, const char* ca_path) override;

    SSL_CTX* context() const { return ctx_; }

private:
    static int password_callback(char* buf, int size, int rwflag, void* self);

    SSL_CTX* ctx_;
    // Always NUL-terminated; empty until a phrase is set.
    char pass_phrase_[4096] = {};
};

}  // namespace keltan::net
