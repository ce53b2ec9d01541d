/*
 * Keeps idle connections in one circular list per endpoint and lends them out again. connect()
 * takes from the list or opens a new connection and wraps it; deleting the wrapper brings the
 * connection back through give_back(). While idle, a node sits in fdmap_ and, if it has a
 * descriptor, in the event engine too, and unlink() takes it out of both. Lending, the collector,
 * the timer and the destructor share these lists without a lock, so a node must be unlinked before
 * anything that may yield, such as closing its stream.
 */
#include "keltan/net/socket_pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string_view>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/io/epoll.h"

namespace keltan::net {

namespace {

constexpr uint64_t COLLECTOR_STACK_SIZE = 8ull << 20;
constexpr size_t COLLECT_BATCH = 16;

// The kernel descriptor at the bottom of any stack of wrappers; -1 when
// there is none (0 counts as none).
int descriptor_of(ISocketStream* stream) {
    const auto fd = reinterpret_cast<intptr_t>(stream->get_underlay_object(-1));
    return fd > 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// An idle connection must be silent: readable means the peer closed it or
// sent bytes nobody asked for. poll asks the kernel itself: the vCPU engine,
// given a deadline that has already passed, only yields and reports a
// timeout, even for a descriptor that is ready.
bool peer_has_spoken(int fd) {
    // A failed poll (-1) counts as spoken too, so a descriptor that cannot be checked is not
    // reused.
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace

size_t EndPointHash::operator()(const EndPoint& ep) const {
    const std::string_view addr(reinterpret_cast<const char*>(ep.addr.bytes), sizeof(ep.addr.bytes));
    // The odd multiplier spreads neighbouring ports over the high bits before they are mixed with
    // the address hash.
    return std::hash<std::string_view>{}(addr) ^ (ep.port * 0x9E3779B97F4A7C15ull);
}

// One idle connection, which the node owns. The key is stored because unlink() finds the list by
// it; fd is -1 for a stream without a kernel descriptor, which is neither watched nor polled.
struct TCPSocketPool::StreamListNode {
    StreamListNode* next;
    StreamListNode* prev;
    EndPoint key;
    std::unique_ptr<ISocketStream> stream;
    int fd;
    uint64_t expire;  // absolute, on the runtime clock
};

TCPSocketPool::TCPSocketPool(ISocketClient* client, uint64_t expiration, bool client_ownership,
                             CascadingEventEngine* ev)
    : ForwardSocketClient(client, client_ownership), ev_(ev), expiration_(expiration) {
    timer_.emplace(expiration, Delegate<uint64_t>::make<&TCPSocketPool::evict>(this));
    collector_ = thread_create(&TCPSocketPool::collect, this, COLLECTOR_STACK_SIZE);
    if (collector_) thread_enable_join(collector_);
}

TCPSocketPool::~TCPSocketPool() {
    // The timer goes first, so that evict() cannot run while the lists are taken down.
    timer_.reset();
    if (thread* collector = collector_) {
        // Cleared before the interrupt: the collector tests this field when it wakes, and would
        // otherwise go back to a wait without a deadline.
        collector_ = nullptr;
        thread_interrupt(collector, EINTR);
        thread_join(reinterpret_cast<join_handle*>(collector));
    }
    // unlink() either moves the map entry to the next node or erases it, so begin() yields a
    // remaining node until the map is empty.
    while (!fdmap_.empty()) {
        StreamListNode* node = fdmap_.begin()->second;
        unlink(node);
        delete node;
    }
}

ISocketStream* TCPSocketPool::connect(const EndPoint& remote, const EndPoint* local) {
    ISocketStream* stream = take_idle(remote);
    if (!stream) stream = underlay_->connect(remote, local);
    if (!stream) return nullptr;
    return new PooledTCPSocketStream(stream, this, remote);
}

ISocketStream* TCPSocketPool::connect(const char*, size_t) {
    LOG_ERROR_RETURN(ENOSYS, nullptr, "Socket pool supports TCP-like socket only");
}

ISocketStream* TCPSocketPool::take_idle(const EndPoint& key) {
    // The key is looked up afresh in each round, because unlink() may erase the entry and closing
    // a stale stream at the end of the round may let other threads change the map.
    for (auto it = fdmap_.find(key); it != fdmap_.end(); it = fdmap_.find(key)) {
        StreamListNode* node = it->second;
        unlink(node);
        std::unique_ptr<ISocketStream> stream = std::move(node->stream);
        const int fd = node->fd;
        delete node;
        // Without a descriptor there is nothing to poll, so such a stream is lent unchecked.
        if (fd < 0 || !peer_has_spoken(fd)) return stream.release();
    }
    return nullptr;
}

void TCPSocketPool::give_back(const EndPoint& key, ISocketStream* stream, bool drop) {
    // A stream is often deleted right after a failed call; closing or watching the connection must
    // not replace the error its user is about to read.
    const int saved_errno = errno;
    const int fd = drop ? -1 : descriptor_of(stream);
    if (drop || (fd >= 0 && peer_has_spoken(fd))) {
        delete stream;
    } else {
        keep_idle(key, stream, fd);
    }
    errno = saved_errno;
}

void TCPSocketPool::keep_idle(const EndPoint& key, ISocketStream* stream, int fd) {
    auto* node = new StreamListNode{
        nullptr, nullptr, key, std::unique_ptr<ISocketStream>(stream), fd, Timeout(expiration_).expiry()};
    auto [it, fresh] = fdmap_.try_emplace(key, node);
    if (fresh) {
        node->next = node->prev = node;
    } else {
        // Behind the newest, so that the oldest is lent first.
        StreamListNode* oldest = it->second;
        // With A oldest and B newest, A's prev is B. Adding C sets C between B and A, giving the
        // circle A, B, C, while the map still points at A.
        node->next = oldest;
        node->prev = oldest->prev;
        oldest->prev->next = node;
        oldest->prev = node;
    }
    // The node travels as the event's data, which is how the collector gets it back from
    // wait_for_events().
    if (fd >= 0) ev_->add_interest({fd, EVENT_READ, node});
}

void TCPSocketPool::unlink(StreamListNode* node) {
    auto it = fdmap_.find(node->key);
    // A node that is its own neighbour is the last one; its entry goes too, so the map holds no
    // empty list.
    if (node->next == node) {
        fdmap_.erase(it);
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (it->second == node) it->second = node->next;
    }
    // Callers delete the stream only after this, so the watch ends while the descriptor number
    // still belongs to this connection.
    if (node->fd >= 0) ev_->rm_interest({node->fd, EVENT_READ, nullptr});
}

void* TCPSocketPool::collect(void* arg) {
    auto* pool = static_cast<TCPSocketPool*>(arg);
    void* ready[COLLECT_BATCH];
    while (pool->collector_) {
        // An interrupted wait gives a negative count: both loops below are skipped and the
        // condition is tested again.
        const ssize_t n = pool->ev_->wait_for_events(ready, COLLECT_BATCH, Timeout::never());
        // Every node leaves its list before any stream is closed, since
        // closing may yield to threads that use the lists.
        for (ssize_t i = 0; i < n; ++i) pool->unlink(static_cast<StreamListNode*>(ready[i]));
        for (ssize_t i = 0; i < n; ++i) delete static_cast<StreamListNode*>(ready[i]);
    }
    return nullptr;
}

uint64_t TCPSocketPool::evict() {
    const uint64_t t = now.load(std::memory_order_relaxed);
    // The latest moment to look again; surviving nodes can only bring it forward. With an
    // expiration of 10 at time 100 this starts at 110; for expiries 95, 103 and 108, the first is
    // collected, 103 ends the walk, and the result is 3.
    uint64_t next = Timeout(expiration_).expiry();
    std::vector<StreamListNode*> expired;
    // A list is in the order of return, so its expiries only grow.
    for (const auto& entry : fdmap_) {
        StreamListNode* const oldest = entry.second;
        StreamListNode* node = oldest;
        do {
            if (node->expire > t) {
                next = std::min(next, node->expire);
                break;
            }
            expired.push_back(node);
            node = node->next;
        } while (node != oldest);
    }
    // Done after the walk, since unlink() may erase the very map entry the loop above stands on.
    for (StreamListNode* node : expired) unlink(node);
    for (StreamListNode* node : expired) delete node;
    return next > t ? next - t : 0;
}

ISocketClient* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration, bool client_ownership) {
    std::unique_ptr<CascadingEventEngine> ev(new_epoll_cascading_engine());
    if (!ev) {
        // No pool exists yet to own the client, so it is deleted here; on the later failure the
        // pool's destructor sees to it.
        if (client_ownership) delete client;
        return nullptr;
    }
    std::unique_ptr<TCPSocketPool> pool(
        new TCPSocketPool(client, expiration, client_ownership, ev.release()));
    if (!pool->started()) LOG_ERROR_RETURN(0, nullptr, "failed to start the socket pool's threads");
    return pool.release();
}

}  // namespace keltan::net
