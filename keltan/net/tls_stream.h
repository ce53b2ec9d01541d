#pragma once
// A socket stream that encrypts what is written to it and decrypts what is
// read from it, over another stream. The handshake happens inside the first
// read or write.

#include <openssl/ssl.h>

#include "keltan/net/forward_socket.h"
#include "keltan/net/tls.h"

namespace keltan::net {

class TLSSocketStream : public ForwardSocketStream {
public:
    // Takes `ssl`, whose BIO already reaches `base`.
    TLSSocketStream(ISocketStream* base, bool ownership, SSL* ssl)
        : ForwardSocketStream(base, ownership), ssl_(ssl) {}
    ~TLSSocketStream() override;

    // Sends the close alert; then, with ownership, closes the wrapped stream.
    int close() override;
    // Sends the close alert whatever `how` is; SSL_shutdown's result.
    int shutdown(ShutdownHow how) override;
    // Repeat recv/send until `count` bytes moved; less only at the end.
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    // The caller's array is left unchanged.
    ssize_t readv(const iovec* iov, int iovcnt) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;
    // One SSL_read or SSL_write; flags are ignored, and the vector forms use
    // the first entry only.
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

    // Sets the server name sent and the one the certificate must name. When
    // either cannot be set, the handshake is made to fail rather than go on
    // unchecked.
    void expect_host(const char* hostname);

private:
    template <typename Transfer>
    ssize_t transfer_all(Transfer transfer, char* buf, size_t count);
    template <typename Transfer>
    ssize_t transfer_all(Transfer transfer, const iovec* iov, int iovcnt);

    SSL* const ssl_;
};

}  // namespace keltan::net
