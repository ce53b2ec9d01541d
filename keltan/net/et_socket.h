#pragma once
// Edge-triggered TCP sockets: each is registered once in an edge-triggered
// epoll instance of its OS thread, whose poller loop wakes the threads that
// wait on it, instead of one engine registration per wait.

#include <sys/epoll.h>

#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/net/kernel_socket.h"
#include "keltan/thread/thread.h"

extern "C" {
// Starts the calling OS thread's poller (its vCPU must be running); the ET
// epoll descriptor, or a negative value.
int et_poller_init();
void et_poller_fini();
}

namespace keltan::net {

// The threads waiting on one socket, woken by the poller with ENXIO.
class NotifyContext {
public:
    enum Slot { kReader = 0, kWriter = 1, kError = 2 };

    // Repeats `call` through EINTR and, after EAGAIN or EINPROGRESS, once the
    // poller reports the socket ready for `slot`.
    template <typename Call>
    auto wait_for_state(Slot slot, Timeout deadline, Call call) -> decltype(call()) {
        for (;;) {
            auto r = call();
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EINPROGRESS) return -1;
            waiters_[slot] = CURRENT;
            const int slept = thread_usleep(deadline);
            waiters_[slot] = nullptr;
            if (slept == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (errno == ENXIO) continue;
            LOG_DEBUG("failed when wait for events: ", ERRNO());
            return -1;
        }
    }

    // Wakes the waiters that the epoll events concern.
    void notify(uint32_t events);

protected:
    // Adds `fd` to the thread's ET epoll with this context; nothing when the
    // thread has no poller.
    void watch(int fd);
    void unwatch(int fd);

private:
    thread* waiters_[3] = {};
};

class ETKernelSocketStream : public KernelSocketStream, public NotifyContext {
public:
    explicit ETKernelSocketStream(int fd) : KernelSocketStream(fd) { watch(fd); }
    ~ETKernelSocketStream() override { unwatch(fd_); }

    // Each wait gets a fresh deadline of the stream's timeout.
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

protected:
    ssize_t do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline) override;
    ssize_t do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) override;
    ssize_t do_recv(int fd, void* buf, size_t count, int flags, Timeout deadline) override;
    ssize_t do_recvmsg(int fd, msghdr* msg, int flags, Timeout deadline) override;
};

class ETKernelSocketClient : public KernelSocketClient {
protected:
    KernelSocketStream* create_stream(int family) override;
};

class ETKernelSocketServer : public KernelSocketServer, public NotifyContext {
public:
    ETKernelSocketServer() : KernelSocketServer(false, true) {}
    // The loop waits in this context: end it first.
    ~ETKernelSocketServer() override {
        terminate();
        unwatch(listen_fd_);
    }

    int bind(const EndPoint& ep) override;
    int bind(const char* path, size_t count = 0) override;

protected:
    KernelSocketStream* create_stream(int fd) override;
    int do_accept(sockaddr* addr, socklen_t* addrlen) override;

private:
    // Runs a bind and registers the listening socket it created.
    template <typename Bind>
    int watch_new_listener(Bind bind);
};

}  // namespace keltan::net
