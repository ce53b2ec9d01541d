#pragma once
// A client that keeps idle connections for reuse, so that a request to a
// peer already talked to costs no new TCP (or TLS) handshake.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "keltan/io/event_engine.h"
#include "keltan/net/forward_socket.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timer.h"

namespace keltan::net {

struct EndPointHash {
    size_t operator()(const EndPoint& ep) const;
};

// Connects through the wrapped client, or lends an idle connection to the
// same address and port when a healthy one waits. A collector thread drops
// idle connections whose peer closed them or sent something unasked; a timer
// drops those idle longer than the expiration. The pool, its threads and
// every stream it lends live on the vCPU that made the pool, and every lent
// stream must be deleted before the pool.
class TCPSocketPool final : public ForwardSocketClient {
public:
    // Takes `ev`, which watches the idle connections, and starts the timer
    // and collector threads. `expiration` in microseconds, -1 for never.
    TCPSocketPool(ISocketClient* client, uint64_t expiration, bool client_ownership,
                  CascadingEventEngine* ev);
    // Closes every idle connection and ends both threads.
    ~TCPSocketPool() override;

    // `local` is used only when a new connection is opened.
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    // Fails with ENOSYS: only TCP-like connections are pooled.
    ISocketStream* connect(const char* path, size_t count = 0) override;

    // Takes back a lent connection: keeps it idle unless `drop` is set or the
    // peer has already closed it or spoken. errno is kept.
    void give_back(const EndPoint& key, ISocketStream* stream, bool drop);

    // Whether both threads could be made.
    bool started() const { return collector_ && timer_->th; }

private:
    struct StreamListNode;

    // The collector thread: drops idle connections that become readable.
    static void* collect(void* pool);

    // The oldest healthy idle connection to `key`, after discarding the
    // stale ones before it; null when none is left.
    ISocketStream* take_idle(const EndPoint& key);
    void keep_idle(const EndPoint& key, ISocketStream* stream, int fd);
    // Takes the node out of its list (and the list out of the map when it
    // empties) and stops watching its descriptor.
    void unlink(StreamListNode* node);
    // The timer's callback: drops expired connections; the next period.
    uint64_t evict();

    std::unique_ptr<CascadingEventEngine> ev_;
    thread* collector_ = nullptr;  // null once the pool is being destroyed
    // Each list is circular, and the map points at its oldest node.
    std::unordered_map<EndPoint, StreamListNode*, EndPointHash> fdmap_;
    const uint64_t expiration_;
    std::optional<Timer> timer_;
};

// A lent connection. The wrapped stream belongs to the pool, which gets it
// back when this stream is deleted; whether it may be reused depends on how
// the last call on it went.
class PooledTCPSocketStream final : public ForwardSocketStream {
public:
    PooledTCPSocketStream(ISocketStream* stream, TCPSocketPool* pool, const EndPoint& key)
        : ForwardSocketStream(stream, false), pool_(pool), key_(key) {}
    ~PooledTCPSocketStream() override { pool_->give_back(key_, underlay_, drop_); }

    int close() override;
    int shutdown(ShutdownHow how) override;
    // Calls that move no bytes return 0 and leave the connection alone.
    // Otherwise a read that fails or meets the end of the stream, or a write
    // that fails, keeps the connection out of the pool (until a later call
    // succeeds).
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const iovec* iov, int iovcnt) override;
    ssize_t readv_mutable(iovec* iov, int iovcnt) override;
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;
    ssize_t writev_mutable(iovec* iov, int iovcnt) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

private:
    template <typename Call>
    ssize_t reading(size_t count, Call call);
    template <typename Call>
    ssize_t writing(size_t count, Call call);

    TCPSocketPool* const pool_;
    const EndPoint key_;
    bool drop_ = false;
};

extern "C" {
// Pools the connections of `client` (plain TCP or TLS over TCP), keeping each
// idle one for `expiration` microseconds (-1: until its peer closes it or the
// pool goes). With `client_ownership` the pool deletes the client, also when
// it cannot be made (null, errno set).
ISocketClient* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration, bool client_ownership);
}

}  // namespace keltan::net
