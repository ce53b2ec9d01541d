#pragma once
// Streams, clients and servers over kernel TCP and UNIX-domain sockets. The
// variants (zero-copy, edge-triggered, SMC) derive from these classes and
// change only the hooks.

#include <sys/socket.h>

#include <vector>

#include "keltan/net/addr.h"
#include "keltan/net/socket.h"
#include "keltan/net/sockopt.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timeout.h"

namespace keltan::net {

// The system call that makes sockets; replaceable so that families this
// machine lacks can be exercised.
using SocketSyscall = int (*)(int domain, int type, int protocol);

// A SOCK_STREAM socket of `family`, non-blocking and with TCP_NODELAY on
// request; -1 (logged) when it cannot be made.
int make_socket(int family, int protocol, bool nonblocking, bool nodelay, SocketSyscall syscall = ::socket);

// Streams whose data operations answer ENOSYS until a derived class has them.
class SocketStreamBase : public ISocketStream {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t recv(void* buf, size_t count, int flags) override;
    ssize_t recv(const iovec* iov, int iovcnt, int flags) override;
};

// A stream that owns one connected descriptor. Every data operation goes
// through the four do_* hooks.
class KernelSocketStream : public SocketStreamBase {
public:
    explicit KernelSocketStream(int fd) : fd_(fd) {}
    ~KernelSocketStream() override;

    int close() override;
    int shutdown(ShutdownHow how) override;
    // read and write move all `count` bytes (less only at the end of the
    // stream) within one deadline; the vector forms leave the caller's
    // array untouched.
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;
    // One system call each; sends add MSG_NOSIGNAL.
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const iovec* iov, int iovcnt, int flags = 0) override;
    // Never times out, whatever the stream's timeout.
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;
    uint64_t timeout() const override { return timeout_; }
    void timeout(uint64_t tm) override { timeout_ = tm; }

    // The descriptor, whatever the key.
    void* get_underlay_object(uint64_t key) override;
    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override;
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

    int fd() const { return fd_; }

protected:
    virtual ssize_t do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline);
    virtual ssize_t do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline);
    virtual ssize_t do_recv(int fd, void* buf, size_t count, int flags, Timeout deadline);
    virtual ssize_t do_recvmsg(int fd, msghdr* msg, int flags, Timeout deadline);

    int fd_;
    uint64_t timeout_ = -1;

private:
    ssize_t vector_n(const iovec* iov, int iovcnt, bool sending);
};

// Clients and servers keep a timeout and an option record.
template <typename Interface>
class SocketSettings : public Interface {
public:
    uint64_t timeout() const override { return timeout_; }
    void timeout(uint64_t tm) override { timeout_ = tm; }

protected:
    uint64_t timeout_ = -1;
    SockOptBuffer opts_;
};

class SocketClientBase : public SocketSettings<ISocketClient> {
public:
    // Recorded, and applied to every stream made afterwards.
    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override;
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override;
    void* get_underlay_object(uint64_t key) override;
};

class KernelSocketClient : public SocketClientBase {
public:
    KernelSocketClient() = default;
    KernelSocketClient(const IPAddr* src, int count);

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    ISocketStream* connect(const char* path, size_t count = 0) override;

protected:
    // A new unconnected stream; null when the socket cannot be made.
    virtual KernelSocketStream* create_stream(int family);
    virtual int fd_connect(int fd, const sockaddr* addr, socklen_t addrlen);

private:
    ISocketStream* connect_stream(const sockaddr* remote, socklen_t remote_len,
                                  const sockaddr_storage* bind_to);

    std::vector<sockaddr_storage> sources_;
};

class SocketServerBase : public SocketSettings<ISocketServer> {
public:
    void* get_underlay_object(uint64_t key) override;
    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override;
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;
};

class KernelSocketServer : public SocketServerBase {
public:
    KernelSocketServer(bool autoremove, bool nonblocking)
        : autoremove_(autoremove), nonblocking_(nonblocking) {}
    ~KernelSocketServer() override;

    int bind(const EndPoint& ep) override;
    int bind(const char* path, size_t count = 0) override;
    int listen(int backlog = 1024) override;
    ISocketStream* accept(EndPoint* remote = nullptr) override;
    int set_handler(Handler handler) override;
    int start_loop(bool block = false) override;
    void terminate() override;

    void* get_underlay_object(uint64_t key) override;
    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override;
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

protected:
    // The stream of an accepted descriptor.
    virtual KernelSocketStream* create_stream(int fd);
    virtual int do_accept(sockaddr* addr, socklen_t* addrlen);
    // Binds to `ep`, making the listening socket of `family` and `protocol`
    // first when there is none yet.
    int bind_endpoint(const EndPoint& ep, int family, int protocol, SocketSyscall syscall);

    int listen_fd_ = -1;

private:
    void accept_loop();
    static void* serve_connection(void* arg);

    bool autoremove_;
    bool nonblocking_;
    bool block_ = false;
    Handler handler_;
    thread* loop_thread_ = nullptr;
    join_handle* loop_join_ = nullptr;
};

}  // namespace keltan::net
