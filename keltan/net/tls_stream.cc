/*
 * Runs TLS over another stream by giving each SSL object a BIO that calls the wrapped stream. The
 * read and write methods loop over recv() and send(), which make one library call each and turn
 * negative results into errno. A new stream has its role but exchanges nothing until the first
 * transfer, so the expected host must be set before then. Closing sends the alert first, while the
 * wrapped stream can still carry it.
 */
#include "keltan/net/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/common/iovector.h"
#include "keltan/net/basic_socket.h"
#include "keltan/net/tls_bio.h"
#include "keltan/net/tls_context.h"
#include "keltan/net/tls_error.h"

namespace keltan::net {

namespace {

// SSL_read and SSL_write take an int count.
int narrowed(size_t count) {
    // A longer request is split: asked for 3221225472 bytes, write() offers 2147483647 first, then
    // the remaining 1073741825.
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

ssize_t checked(int result) {
    if (result < 0) drain_tls_errors_to_errno();
    return result;
}

bool is_ip_literal(const char* name) {
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
}

bool set_expected_host(SSL* ssl, const char* hostname) {
    if (SSL_set_tlsext_host_name(ssl, hostname) != 1) return false;
    if (is_ip_literal(hostname)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostname) == 1;
    return SSL_set1_host(ssl, hostname) == 1;
}

int refuse_every_peer(int, X509_STORE_CTX*) {
    return 0;
}

}  // namespace

TLSSocketStream::~TLSSocketStream() {
    // After close() this returns early if the alert was already sent. ssl_ is freed last because
    // shutdown() uses it; that frees the BIO too, but not the stream behind it.
    shutdown(ShutdownHow::ReadWrite);
    if (ownership_) underlay_->close();
    SSL_free(ssl_);
}

int TLSSocketStream::close() {
    shutdown(ShutdownHow::ReadWrite);
    return ownership_ ? underlay_->close() : 0;
}

int TLSSocketStream::shutdown(ShutdownHow) {
    // Without a finished handshake there is no session to close, and a
    // second alert would wait for the peer's.
    if (!SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) return 0;
    return checked(SSL_shutdown(ssl_));
}

ssize_t TLSSocketStream::recv(void* buf, size_t count, int) {
    return checked(SSL_read(ssl_, buf, narrowed(count)));
}

ssize_t TLSSocketStream::send(const void* buf, size_t count, int) {
    return checked(SSL_write(ssl_, buf, narrowed(count)));
}

ssize_t TLSSocketStream::recv(const iovec* iov, int iovcnt, int flags) {
    return iovcnt > 0 ? recv(iov->iov_base, iov->iov_len, flags) : 0;
}

ssize_t TLSSocketStream::send(const iovec* iov, int iovcnt, int flags) {
    return iovcnt > 0 ? send(iov->iov_base, iov->iov_len, flags) : 0;
}

// Stops early when a transfer returns 0. An error gives -1 even if earlier bytes moved, so the
// caller cannot tell how many did.
template <typename Transfer>
ssize_t TLSSocketStream::transfer_all(Transfer transfer, char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = transfer(buf + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

template <typename Transfer>
ssize_t TLSSocketStream::transfer_all(Transfer transfer, const iovec* iov, int iovcnt) {
    if (iovcnt < 0) {
        errno = EINVAL;
        return -1;
    }
    if (iovcnt == 1) return transfer_all(transfer, static_cast<char*>(iov->iov_base), iov->iov_len);
    // extract_front() changes the entries, hence the copy; up to 32 fit on the stack, and 33 or
    // more go to the heap.
    constexpr int kOnStack = 32;
    iovec on_stack[kOnStack];
    std::unique_ptr<iovec[]> on_heap(iovcnt > kOnStack ? new iovec[iovcnt] : nullptr);
    iovec* copy = on_heap ? on_heap.get() : on_stack;
    std::copy(iov, iov + iovcnt, copy);
    iovector_view rest(copy, iovcnt);
    size_t done = 0;
    while (!rest.empty()) {
        // An empty entry must be skipped: a 0 result from it would look like the end, and lengths
        // {0, 5} would move nothing.
        if (rest.iov->iov_len == 0) {
            ++rest.iov, --rest.iovcnt;
            continue;
        }
        ssize_t n = transfer(static_cast<char*>(rest.iov->iov_base), rest.iov->iov_len);
        if (n < 0) return -1;
        if (n == 0) break;
        rest.extract_front(n);
        done += n;
    }
    return done;
}

ssize_t TLSSocketStream::read(void* buf, size_t count) {
    return transfer_all([this](char* p, size_t n) { return recv(p, n); }, static_cast<char*>(buf), count);
}

ssize_t TLSSocketStream::write(const void* buf, size_t count) {
    return transfer_all([this](char* p, size_t n) { return send(p, n); },
                        const_cast<char*>(static_cast<const char*>(buf)), count);
}

ssize_t TLSSocketStream::readv(const iovec* iov, int iovcnt) {
    return transfer_all([this](char* p, size_t n) { return recv(p, n); }, iov, iovcnt);
}

ssize_t TLSSocketStream::writev(const iovec* iov, int iovcnt) {
    return transfer_all([this](char* p, size_t n) { return send(p, n); }, iov, iovcnt);
}

ssize_t TLSSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return sendfile_n(this, in_fd, offset, count);
}

void TLSSocketStream::expect_host(const char* hostname) {
    if (hostname && set_expected_host(ssl_, hostname)) return;
    ERR_clear_error();
    LOG_ERROR("Failed to set hostname on tls stream: ", NamedValue("hostname", hostname ? hostname : ""));
    // The callback's 0 rejects the certificate whatever the library decided. Peer mode is needed
    // as well, since a client that does not verify would carry on despite the refusal.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, refuse_every_peer);
}

ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, SecurityRole role, bool ownership) {
    if (!ctx || !base)
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", NamedValue("ctx", ctx),
                         NamedValue("base", base));
    LOG_DEBUG("New tls stream on ", NamedValue("ctx", ctx), NamedValue("base", base));
    SSL* ssl = SSL_new(static_cast<TLSContextImpl*>(ctx)->context());
    BIO* bio = ssl ? new_stream_bio(base) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        LOG_ERROR_RETURN(ENOMEM, nullptr, "Failed to create TLS connection on ", NamedValue("base", base));
    }
    // The SSL object takes the one BIO for both directions, and SSL_free() then releases it.
    SSL_set_bio(ssl, bio, bio);
    if (role == SecurityRole::Client) SSL_set_connect_state(ssl);
    if (role == SecurityRole::Server) SSL_set_accept_state(ssl);
    return new TLSSocketStream(base, ownership, ssl);
}

void tls_stream_set_hostname(ISocketStream* stream, const char* hostname) {
    // TLSSocketStream is itself a ForwardSocketStream, so this test must come first or the search
    // would step past it to the wrapped stream. The search ends silently at null or at a stream of
    // neither kind.
    if (auto* tls = dynamic_cast<TLSSocketStream*>(stream)) return tls->expect_host(hostname);
    if (auto* forward = dynamic_cast<ForwardSocketStream*>(stream))
        tls_stream_set_hostname(
            dynamic_cast<ISocketStream*>(static_cast<Object*>(forward->get_underlay_object(0))), hostname);
}

}  // namespace keltan::net
