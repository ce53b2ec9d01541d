#pragma once
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "keltan/common/object.h"
#include "keltan/common/stream.h"
#include "keltan/net/addr.h"

namespace keltan::net {

class ISocketBase {
public:
    virtual void* get_underlay_object(uint64_t key) = 0;
    virtual int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) = 0;
    virtual int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) = 0;

protected:
    ~ISocketBase() = default;
};

class ISocketName {
public:
    virtual int getsockname(EndPoint& addr) = 0;
    virtual int getpeername(EndPoint& addr) = 0;
    virtual int getsockname(char* path, size_t count) = 0;
    virtual int getpeername(char* path, size_t count) = 0;

protected:
    ~ISocketName() = default;
};

// A connected byte stream: a kernel socket, or TLS or a pool's lease over one.
class ISocketStream : public IStream, public ISocketBase, public ISocketName {
public:
    virtual ssize_t recv(void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t recv(const iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t send(const void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t send(const iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t sendfile(int in_fd, off_t offset, size_t count) = 0;

    // Reads and discards `count` bytes; true only when all of them came.
    bool skip_read(size_t count);
    // Receives until at least `least` bytes are in (possibly more, up to
    // `count`); the total, less at the end of the stream, or -1.
    ssize_t recv_at_least(void* buf, size_t count, size_t least, int flags = 0);
    // The same into a vector, consuming the caller's array from the front.
    ssize_t recv_at_least_mutable(iovec* iov, int iovcnt, size_t least, int flags = 0);
};

// Creates, configures and connects streams; the caller owns each stream,
// which may outlive the client.
class ISocketClient : public ISocketBase, public Object {
public:
    // Binds to `local` first when it is given and of the remote's family.
    virtual ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) = 0;
    // A UNIX-domain connection; `count` 0 means strlen(path).
    virtual ISocketStream* connect(const char* path, size_t count = 0) = 0;
    // Microseconds, -1 for none.
    virtual uint64_t timeout() const = 0;
    virtual void timeout(uint64_t tm) = 0;
};

// Binds, listens and serves every accepted connection on a runtime thread of
// its own that calls the handler and then deletes the stream.
class ISocketServer : public ISocketBase, public ISocketName, public Object {
public:
    using Handler = Delegate<int, ISocketStream*>;

    virtual int bind(const EndPoint& ep) = 0;
    virtual int bind(const char* path, size_t count = 0) = 0;
    virtual int listen(int backlog = 1024) = 0;
    // One connection, owned by the caller; its remote end in `remote`.
    virtual ISocketStream* accept(EndPoint* remote = nullptr) = 0;
    virtual int set_handler(Handler handler) = 0;
    // Runs the accept loop on the caller (`block`) or on a thread of its own.
    virtual int start_loop(bool block = false) = 0;
    // Ends the loop; running connection threads go on.
    virtual void terminate() = 0;
    virtual uint64_t timeout() const = 0;
    virtual void timeout(uint64_t tm) = 0;
};

extern "C" {
// `count` source addresses to bind connections to, one picked at random each.
ISocketClient* new_tcp_socket_client(IPAddr* src = nullptr, int count = 0);
ISocketClient* new_uds_client();
ISocketServer* new_tcp_socket_server();
// With `autoremove`, a stale socket file is replaced at bind and the file is
// removed when the server goes.
ISocketServer* new_uds_server(bool autoremove = false);
// Sending with MSG_ZEROCOPY; each send returns once the kernel has let go of
// the buffer.
ISocketClient* new_zerocopy_tcp_client();
// Null when the kernel is older than 4.15.
ISocketServer* new_zerocopy_tcp_server();
// Sockets whose waits go through the calling OS thread's edge-triggered
// poller (et_poller_init); they must be made and used there.
ISocketClient* new_et_tcp_socket_client();
ISocketServer* new_et_tcp_socket_server();
// Shared Memory Communications sockets (AF_SMC) with no fall-back to TCP.
ISocketClient* new_smc_socket_client();
ISocketServer* new_smc_socket_server();
}

}  // namespace keltan::net
