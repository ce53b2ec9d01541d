/*
 * Listens on a TCP or UNIX-domain socket and runs each accepted connection in a thread of its own.
 * Binding creates the listening socket if there is none, and accept turns each new descriptor into
 * a stream carrying the recorded options. The accept loop passes that stream to the handler's
 * thread, which deletes it when the handler returns. loop_thread_ both marks the loop as running
 * and tells it to stop: terminate clears it and then interrupts the thread. Bind and listen must
 * come before start_loop.
 */
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "keltan/common/alog.h"
#include "keltan/net/basic_socket.h"
#include "keltan/net/kernel_socket.h"

namespace keltan::net {

namespace {

// Connection handlers may keep large buffers on their stacks.
constexpr uint64_t kServerThreadStack = 8ull << 20;
// Pause after a failed accept, so that a lasting error such as descriptor exhaustion does not make
// the loop spin.
constexpr uint64_t kAcceptRetryUs = 1000;

// Carries one accepted stream to its thread; serve_connection frees both this record and the
// stream.
struct Connection {
    ISocketServer::Handler handler;
    ISocketStream* stream;
};

void* no_such_object() {
    errno = ENOSYS;
    return nullptr;
}

int no_such_call() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

void* SocketServerBase::get_underlay_object(uint64_t) {
    return no_such_object();
}
int SocketServerBase::setsockopt(int, int, const void*, socklen_t) {
    return no_such_call();
}
int SocketServerBase::getsockopt(int, int, void*, socklen_t*) {
    return no_such_call();
}
int SocketServerBase::getsockname(EndPoint&) {
    return no_such_call();
}
int SocketServerBase::getpeername(EndPoint&) {
    return no_such_call();
}
int SocketServerBase::getsockname(char*, size_t) {
    return no_such_call();
}
int SocketServerBase::getpeername(char*, size_t) {
    return no_such_call();
}

KernelSocketServer::~KernelSocketServer() {
    // The loop is told to stop first, since it accepts on the descriptor that is closed below.
    terminate();
    if (listen_fd_ < 0) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (autoremove_) {
        char path[4096] = {};
        // The socket file's name comes from the descriptor, so it must be read before the close.
        // One byte is held back to keep the path terminated, and an empty name is not unlinked.
        if (getsockname(path, sizeof(path) - 1) == 0 && path[0]) ::unlink(path);
    }
    if (CURRENT) CURRENT->vcpu->master_engine->wait_for_fd(listen_fd_, 0, Timeout(0));
    ::close(listen_fd_);
}

void* KernelSocketServer::get_underlay_object(uint64_t) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(listen_fd_));
}

int KernelSocketServer::setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) {
    // With a socket already open the option must succeed there before it is recorded; without one
    // it is only recorded, and bind applies it.
    if (listen_fd_ >= 0 && ::setsockopt(listen_fd_, level, opt_name, opt_val, opt_len) < 0) {
        LOG_ERRNO_RETURN(0, -1, "failed to setsockopt for fd ", listen_fd_);
    }
    return opts_.put_opt(level, opt_name, opt_val, opt_len);
}

int KernelSocketServer::getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) {
    // Falls back to the record when there is no socket yet or the kernel rejects the query.
    if (listen_fd_ >= 0 && ::getsockopt(listen_fd_, level, opt_name, opt_val, opt_len) == 0) return 0;
    return opts_.get_opt(level, opt_name, opt_val, opt_len);
}

int KernelSocketServer::getsockname(EndPoint& addr) {
    return do_get_name(listen_fd_, &::getsockname, addr);
}
int KernelSocketServer::getpeername(EndPoint& addr) {
    return do_get_name(listen_fd_, &::getpeername, addr);
}
int KernelSocketServer::getsockname(char* path, size_t count) {
    return do_get_name(listen_fd_, &::getsockname, path, count);
}
int KernelSocketServer::getpeername(char* path, size_t count) {
    return do_get_name(listen_fd_, &::getpeername, path, count);
}

int KernelSocketServer::bind_endpoint(const EndPoint& ep, int family, int protocol, SocketSyscall syscall) {
    const sockaddr_storage addr(ep);
    if (listen_fd_ < 0) {
        listen_fd_ = make_socket(family, protocol, nonblocking_, true, syscall);
        if (listen_fd_ < 0) return -1;
    }
    // Must precede bind: SO_REUSEADDR, for one, has no effect on a bind already done.
    if (opts_.setsockopt(listen_fd_) < 0) return -1;
    if (::bind(listen_fd_, addr.get_sockaddr(), addr.get_socklen()) < 0) {
        LOG_ERRNO_RETURN(0, -1, "failed to bind to ", ep);
    }
    return 0;
}

int KernelSocketServer::bind(const EndPoint& ep) {
    return bind_endpoint(ep, sockaddr_storage(ep).family(), 0, &::socket);
}

int KernelSocketServer::bind(const char* path, size_t count) {
    sockaddr_un addr;
    if (fill_uds_path(addr, path, count) < 0) return -1;
    struct stat st;
    // A socket file left at this path would make bind fail with EADDRINUSE. Only sockets are
    // removed; a regular file of that name stays, and bind then reports the error.
    if (autoremove_ && ::stat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) &&
        ::unlink(addr.sun_path) < 0) {
        LOG_ERRNO_RETURN(0, -1, "", NamedValue("path", addr.sun_path));
    }
    if (listen_fd_ < 0) {
        listen_fd_ = make_socket(AF_UNIX, 0, true, false);
        if (listen_fd_ < 0) LOG_ERRNO_RETURN(0, -1, "failed to create UNIX domain socket at ", addr.sun_path);
    }
    if (opts_.setsockopt(listen_fd_) < 0) return -1;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        LOG_ERRNO_RETURN(0, -1, "failed to bind to '", addr.sun_path, "' ");
    }
    return 0;
}

int KernelSocketServer::listen(int backlog) {
    return ::listen(listen_fd_, backlog);
}

int KernelSocketServer::do_accept(sockaddr* addr, socklen_t* addrlen) {
    // Waits without a time limit, whatever timeout_ says; that value is for the accepted streams.
    return net::accept(listen_fd_, addr, addrlen, Timeout::never());
}

KernelSocketStream* KernelSocketServer::create_stream(int fd) {
    return new KernelSocketStream(fd);
}

ISocketStream* KernelSocketServer::accept(EndPoint* remote) {
    sockaddr_storage addr;
    socklen_t len = sizeof(::sockaddr_storage);
    const int fd = do_accept(remote ? addr.get_sockaddr() : nullptr, remote ? &len : nullptr);
    // With no `remote`, len keeps its initial value and passes this check. A larger len means that
    // the peer's address did not fit.
    if (fd < 0 || len > sizeof(::sockaddr_storage)) return nullptr;
    if (remote) *remote = addr.to_endpoint();
    // The same record that configured the listening socket is applied to each accepted one.
    if (opts_.setsockopt(fd) < 0) {
        ::close(fd);
        return nullptr;
    }
    return create_stream(fd);
}

int KernelSocketServer::set_handler(Handler handler) {
    handler_ = handler;
    return 0;
}

void* KernelSocketServer::serve_connection(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    // Without a handler the connection is simply closed. A handler must not delete the stream or
    // keep it past its return, as it is deleted right after.
    if (c->handler) c->handler(c->stream);
    delete c->stream;
    delete c;
    return nullptr;
}

void KernelSocketServer::accept_loop() {
    loop_thread_ = CURRENT;
    while (loop_thread_) {
        ISocketStream* stream = accept();
        // Checked again because terminate may have cleared the field while accept was waiting; a
        // stream that arrived meanwhile is dropped unserved.
        if (!loop_thread_) {
            delete stream;
            break;
        }
        if (!stream) {
            LOG_WARN("KernelSocketServer: failed to accept new connections: ", ERRNO());
            thread_usleep(kAcceptRetryUs);
            continue;
        }
        stream->timeout(timeout_);
        // The handler is copied here, so a later set_handler affects only connections accepted
        // after it.
        auto* c = new Connection{handler_, stream};
        thread* th = thread_create(&serve_connection, c, kServerThreadStack);
        // serve_connection will not run, so its cleanup has to be done here.
        if (!th) {
            delete stream;
            delete c;
            continue;
        }
        // The connection starts before the next accept: a handler that turns
        // it away closes it now, so that a burst of connections waiting in the
        // backlog never holds more descriptors than the handlers keep.
        thread_yield_to(th);
    }
}

int KernelSocketServer::start_loop(bool block) {
    if (loop_thread_) LOG_ERROR_RETURN(EALREADY, -1, "Already listening");
    block_ = block;
    if (block) {
        accept_loop();
        return 0;
    }
    thread* th = thread_create(
        [](void* self) -> void* {
            static_cast<KernelSocketServer*>(self)->accept_loop();
            return nullptr;
        },
        this, kServerThreadStack);
    if (!th) return -1;
    loop_join_ = thread_enable_join(th);
    // Lets the loop thread run far enough to set loop_thread_, on which terminate and the check
    // against a second start rely.
    thread_yield_to(th);
    return 0;
}

void KernelSocketServer::terminate() {
    thread* th = loop_thread_;
    if (!th) return;
    // Cleared before the interrupt, so that the loop sees the stop request once its accept
    // returns.
    loop_thread_ = nullptr;
    thread_interrupt(th, EINTR);
    // A blocking loop runs in the thread that called start_loop, so there is no thread to join.
    if (!block_ && loop_join_) {
        thread_join(loop_join_);
        loop_join_ = nullptr;
    }
}

ISocketServer* new_tcp_socket_server() {
    return new KernelSocketServer(false, true);
}

ISocketServer* new_uds_server(bool autoremove) {
    return new KernelSocketServer(autoremove, true);
}

}  // namespace keltan::net
