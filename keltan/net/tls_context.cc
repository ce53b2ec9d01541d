/*
 * Builds an SSL_CTX from PEM text and settings, logging failures and returning -1 or null.
 * new_tls_context() runs the one-time set-up, constructs the object, then loads the certificate
 * before the key, because the key is checked against the certificate already there. The setters
 * share ctx_ and the stored pass phrase, which the library fetches through password_callback().
 * The last call decides the verify mode: set_verify_mode() and both CA loaders overwrite it.
 */
#include "keltan/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "keltan/common/alog.h"
#include "keltan/net/tls_error.h"

namespace keltan::net {

namespace {

// The single protocol version a context is pinned to; 0 leaves the range to
// the library. Pinning both ends is what the version-specific methods did.
int protocol_version_of(TLSVersion version) {
    switch (version) {
        case TLSVersion::AnyVersion:
            return 0;
        case TLSVersion::TLSv1_1:
            return TLS1_1_VERSION;
        default:
            return TLS1_2_VERSION;
    }
}

// Null when the context cannot be made or pinned; a half-pinned one is freed rather than returned.
// TLSv1_1, for example, sets both minimum and maximum to TLS1_1_VERSION, while AnyVersion gives 0
// and skips both calls.
SSL_CTX* new_ssl_ctx(TLSVersion version) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    int pinned = protocol_version_of(version);
    if (ctx && pinned &&
        (SSL_CTX_set_min_proto_version(ctx, pinned) != 1 ||
         SSL_CTX_set_max_proto_version(ctx, pinned) != 1)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only BIO over NUL-terminated text.
BioPtr memory_bio(const char* text) {
    // With -1 the library measures the text itself. The BIO reads the caller's bytes in place, so
    // the text must outlive it.
    return BioPtr(BIO_new_mem_buf(text, -1));
}

const char* or_empty(const char* s) {
    return s ? s : "";
}

}  // namespace

// OpenSSL locks internally and frees its own state at exit, so loading the
// error texts and algorithms once is all the set-up it needs.
void __OpenSSLGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

TLSContextImpl::TLSContextImpl(TLSVersion version) : ctx_(new_ssl_ctx(version)) {
    if (!ctx_) {
        char text[kTLSErrorTextSize];
        LOG_ERROR("Failed to initial TLS: ", take_tls_error_text(text));
    }
}

TLSContextImpl::~TLSContextImpl() {
    // SSL_new takes its own reference to the SSL_CTX, so streams already made from it can outlive
    // this object. A null ctx_ is accepted.
    SSL_CTX_free(ctx_);
}

int TLSContextImpl::set_pass_phrase(const char* pass_phrase) {
    if (!pass_phrase) pass_phrase = "";
    // Keeps at most 4095 bytes so that the terminator fits the array; a 5000-byte phrase is cut
    // and 4095 returned.
    size_t n = strnlen(pass_phrase, sizeof(pass_phrase_) - 1);
    memcpy(pass_phrase_, pass_phrase, n);
    pass_phrase_[n] = '\0';
    return n;
}

// Hands the phrase over by length, at most `size` bytes and without a terminator. `self` must be
// the TLSContextImpl registered with the callback.
int TLSContextImpl::password_callback(char* buf, int size, int, void* self) {
    const char* phrase = static_cast<TLSContextImpl*>(self)->pass_phrase_;
    int n = strnlen(phrase, size);
    memcpy(buf, phrase, n);
    return n;
}

int TLSContextImpl::set_cert(const char* cert_pem) {
    char text[kTLSErrorTextSize];
    BioPtr bio = memory_bio(cert_pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) LOG_ERROR_RETURN(0, -1, "Failed to read X509 cert: ", take_tls_error_text(text));
    int ok = SSL_CTX_use_certificate(ctx_, cert);
    X509_free(cert);
    if (ok != 1) LOG_ERROR_RETURN(0, -1, "", take_tls_error_text(text));
    return 0;
}

int TLSContextImpl::set_pkey(const char* key_pem, const char* pass_phrase) {
    // Without a new phrase, the callback below still uses the one stored by an earlier
    // set_pass_phrase().
    if (pass_phrase) {
        SSL_CTX_set_default_passwd_cb(ctx_, &password_callback);
        SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
        set_pass_phrase(pass_phrase);
    }
    char text[kTLSErrorTextSize];
    BioPtr bio = memory_bio(key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &password_callback, this);
    if (!key) LOG_ERROR_RETURN(0, -1, "Failed to read private key: ", take_tls_error_text(text));
    // The check compares the key with the loaded certificate, so it fails when set_cert() has not
    // run first.
    int ok = SSL_CTX_use_PrivateKey(ctx_, key) == 1 && SSL_CTX_check_private_key(ctx_) == 1;
    EVP_PKEY_free(key);
    if (!ok) LOG_ERROR_RETURN(0, -1, "", take_tls_error_text(text));
    return 0;
}

int TLSContextImpl::set_verify_mode(VerifyMode mode) {
    SSL_CTX_set_default_verify_paths(ctx_);
    // The enumerators are passed on unchanged, so their values must equal OpenSSL's SSL_VERIFY_
    // flags.
    SSL_CTX_set_verify(ctx_, static_cast<int>(mode), nullptr);
    return 0;
}

int TLSContextImpl::set_ca_cert(const char* ca_cert_pem) {
    if (!ca_cert_pem) LOG_ERROR_RETURN(EINVAL, -1, "ca_cert_str is nullptr");
    BioPtr bio = memory_bio(ca_cert_pem);
    if (!bio) LOG_ERROR_RETURN(0, -1, "Failed to create BIO for CA cert");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (!store) LOG_ERROR_RETURN(0, -1, "Failed to get cert store from SSL_CTX");
    char text[kTLSErrorTextSize];
    int loaded = 0;
    // Each call consumes one certificate from the BIO. The store takes its own reference, so the
    // local one is freed either way.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        int ok = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        if (ok != 1) LOG_ERROR_RETURN(0, -1, "Failed to add CA cert to store: ", take_tls_error_text(text));
        ++loaded;
    }
    // The loop ends on an error even after a good bundle, since running out of text queues
    // PEM_R_NO_START_LINE. Two certificates and then the end give loaded 2 and success; a second
    // one with bad base64 leaves loaded at 1 with another reason and fails, though the first stays
    // in the store.
    unsigned long last = ERR_peek_last_error();
    bool text_finished = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (loaded == 0 || !text_finished) {
        ERR_error_string_n(last, text, sizeof(text));
        ERR_clear_error();
        LOG_ERROR_RETURN(0, -1, "Failed to read CA cert from PEM: ", text);
    }
    ERR_clear_error();
    SSL_CTX_set_verify(ctx_, static_cast<int>(VerifyMode::Peer), nullptr);
    LOG_DEBUG("Loaded ", loaded, " CA certificate(s) from PEM string");
    return 0;
}

int TLSContextImpl::set_ca_file(const char* ca_file, const char* ca_path) {
    if (!ca_file && !ca_path) LOG_ERROR_RETURN(EINVAL, -1, "Both ca_file and ca_path are nullptr");
    if (SSL_CTX_load_verify_locations(ctx_, ca_file, ca_path) != 1) {
        char text[kTLSErrorTextSize];
        LOG_ERROR_RETURN(0, -1, "Failed to load CA from file=", or_empty(ca_file),
                         " path=", or_empty(ca_path), ": ", take_tls_error_text(text));
    }
    SSL_CTX_set_verify(ctx_, static_cast<int>(VerifyMode::Peer), nullptr);
    LOG_DEBUG("Loaded CA certificates from file=", or_empty(ca_file), " path=", or_empty(ca_path));
    return 0;
}

TLSContext* new_tls_context(const char* cert_pem, const char* key_pem, const char* pass_phrase,
                            TLSVersion version) {
    __OpenSSLGlobalInit();
    auto ctx = std::make_unique<TLSContextImpl>(version);
    if (!ctx->context()) LOG_ERROR_RETURN(0, nullptr, "Failed to create TLS context");
    if (cert_pem && ctx->set_cert(cert_pem) != 0) LOG_ERROR_RETURN(0, nullptr, "Failed to set TLS cert");
    if (key_pem && ctx->set_pkey(key_pem, pass_phrase) != 0)
        LOG_ERROR_RETURN(0, nullptr, "Failed to set TLS pkey");
    // Earlier returns delete the context through the unique_ptr; from here the caller owns it.
    return ctx.release();
}

}  // namespace keltan::net
