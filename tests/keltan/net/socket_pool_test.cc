/*
 * Checks which connections a TCP socket pool lends again and which it closes, using a loopback
 * server on the same vCPU. A connection is borrowed with connect and goes back when its stream is
 * destroyed; its local port then tells whether a later connect got the same one. The fixture asks
 * in two ways: connect_new expects a fresh connection and accepts its far end, while connect_idle
 * expects a known port and accepts nothing. Where a closing must be observed, the tests compare
 * inodes or read the end of the stream at the far end.
 */
#include "keltan/net/socket_pool.h"

#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

#include "socket_fixture.h"

namespace keltan::net {
namespace {

using testing::listen_on_loopback;
using testing::RuntimeTest;

// Converts to the largest uint64_t value.
constexpr uint64_t NEVER_EXPIRES = -1;
constexpr uint64_t GENEROUS_US = 5'000'000;  // only against hangs

int fd_of(ISocketStream* s) {
    // The descriptor comes back inside a pointer-sized value, so it goes through intptr_t before
    // being narrowed to int.
    return static_cast<int>(reinterpret_cast<intptr_t>(s->get_underlay_object(-1)));
}

uint16_t local_port(ISocketStream* s) {
    EndPoint ep;
    EXPECT_EQ(s->getsockname(ep), 0);
    return ep.port;
}

// A descriptor number is reused as soon as it is closed, so a socket is
// known by its inode.
struct SocketIdentity {
    int fd;
    ino_t inode;

    // Must be taken while the stream is still held, because afterwards there is no stream to ask
    // for its descriptor.
    explicit SocketIdentity(ISocketStream* s) : fd(fd_of(s)) {
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        inode = st.st_ino;
    }
    // True when the number is no longer open, or when it is open but now names another inode.
    bool closed() const {
        struct stat st {};
        return fstat(fd, &st) != 0 || st.st_ino != inode;
    }
};

// Blocks the OS thread, not just the runtime thread, so that the pool's
// collector cannot run meanwhile.
void block_until_readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    // poll counts in milliseconds, so 5'000'000 us becomes 5000.
    ASSERT_EQ(::poll(&pfd, 1, GENEROUS_US / 1000), 1);
}

// A connection the server had to accept, so a new one.
struct Connection {
    std::unique_ptr<ISocketStream> near;
    std::unique_ptr<ISocketStream> far;
};

class SocketPoolTest : public RuntimeTest {
protected:
    ISocketClient* make_pool(uint64_t expiration) {
        return new_tcp_socket_pool(new_tcp_socket_client(), expiration, true);
    }

    // Passing the ports of earlier connections turns a wrongly lent one into a test failure;
    // without the early return, accept would wait for a connection that never comes. In that case
    // far stays null.
    Connection connect_new(const std::vector<uint16_t>& not_ports = {}) {
        Connection c{std::unique_ptr<ISocketStream>(pool->connect(ep)), nullptr};
        EXPECT_NE(c.near, nullptr);
        if (!c.near) return c;
        for (uint16_t port : not_ports) {
            // The server has nothing to accept then.
            if (local_port(c.near.get()) == port) {
                ADD_FAILURE() << "an idle connection was lent";
                return c;
            }
        }
        c.far.reset(server->accept());
        // A read at the far end that gets neither bytes nor an end fails after five seconds
        // instead of hanging.
        c.far->timeout(GENEROUS_US);
        return c;
    }

    // A caller that ignores the result gives the connection straight back to the pool, since the
    // temporary stream dies at once.
    std::unique_ptr<ISocketStream> connect_idle(uint16_t expected_port) {
        std::unique_ptr<ISocketStream> s(pool->connect(ep));
        EXPECT_NE(s, nullptr);
        if (s) {
            EXPECT_EQ(local_port(s.get()), expected_port);
        }
        return s;
    }

    // The order of these members matters: ep binds and listens on server, so server has to exist
    // first. Destruction runs backwards, so the pool goes before the server, and both go before
    // the runtime in the base class.
    std::unique_ptr<ISocketServer> server{new_tcp_socket_server()};
    const EndPoint ep = listen_on_loopback(server.get());
    std::unique_ptr<ISocketClient> pool{make_pool(NEVER_EXPIRES)};
};

TEST_F(SocketPoolTest, LendsIdleConnectionsInTheOrderTheyWereReturned) {
    // Both are held at the same time, so the second connect cannot be served with the first
    // connection.
    Connection a = connect_new(), b = connect_new();
    const uint16_t port_a = local_port(a.near.get()), port_b = local_port(b.near.get());
    a.near.reset();
    b.near.reset();
    auto again_a = connect_idle(port_a);
    auto again_b = connect_idle(port_b);
    // Both idle connections are lent out again and still held here, so a third connect has to open
    // its own.
    connect_new({port_a, port_b});
}

TEST_F(SocketPoolTest, KeepsIdleConnectionsApartByAddressAndPort) {
    std::unique_ptr<ISocketServer> other_server(new_tcp_socket_server());
    const EndPoint other = listen_on_loopback(other_server.get());
    Connection a = connect_new();
    const uint16_t port_a = local_port(a.near.get());
    a.near.reset();

    std::unique_ptr<ISocketStream> to_other(pool->connect(other));
    ASSERT_NE(to_other, nullptr);
    EXPECT_NE(local_port(to_other.get()), port_a);
    std::unique_ptr<ISocketStream> accepted(other_server->accept());
    EXPECT_NE(accepted, nullptr);
    connect_idle(port_a);
}

// What happened to a lent connection decides whether it is lent again.
struct Use {
    const char* what;
    std::function<void(ISocketStream* near, ISocketStream* far)> run;
    bool kept;
};

TEST_F(SocketPoolTest, OnlyCleanlyUsedConnectionsGoBack) {
    char buf[4] = {};
    iovec empty[2] = {{buf, 0}, {buf, 0}};
    const Use uses[] = {
        {"request and answer",
         [&](ISocketStream* near, ISocketStream* far) {
             ASSERT_EQ(near->write("ping", 4), 4);
             ASSERT_EQ(far->read(buf, 4), 4);
             ASSERT_EQ(far->write("pong", 4), 4);
             ASSERT_EQ(near->read(buf, 4), 4);
         },
         true},
        {"calls that move no bytes",
         [&](ISocketStream* near, ISocketStream*) {
             // A zero from a zero-length call is no end of stream, unlike the zero that recv
             // returns below when four bytes were asked for.
             EXPECT_EQ(near->read(buf, 0), 0);
             EXPECT_EQ(near->recv(buf, 0), 0);
             EXPECT_EQ(near->readv(empty, 2), 0);
             EXPECT_EQ(near->write(buf, 0), 0);
             EXPECT_EQ(near->writev(empty, 2), 0);
         },
         true},
        {"closed", [](ISocketStream* near, ISocketStream*) { EXPECT_EQ(near->close(), 0); }, false},
        {"shut down for writing",
         [](ISocketStream* near, ISocketStream*) { EXPECT_EQ(near->shutdown(ShutdownHow::Write), 0); },
         false},
        {"read met the end",
         [&](ISocketStream* near, ISocketStream* far) {
             ASSERT_EQ(far->shutdown(ShutdownHow::Write), 0);
             EXPECT_EQ(near->recv(buf, 4), 0);
         },
         false},
        {"read timed out, then a call that moved nothing",
         [&](ISocketStream* near, ISocketStream*) {
             // One millisecond, with a peer that sends nothing. The empty write that follows
             // succeeds, yet must not make the connection fit for lending again.
             near->timeout(1000);
             EXPECT_EQ(near->read(buf, 4), -1);
             EXPECT_EQ(near->write(buf, 0), 0);
         },
         false},
        {"peer spoke unasked",
         [](ISocketStream* near, ISocketStream* far) {
             ASSERT_EQ(far->write("x", 1), 1);
             // Waits until the byte has arrived, so that it is there to be noticed when the stream
             // goes back.
             block_until_readable(fd_of(near));
         },
         false},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.what);
        // A new pool for each case keeps a connection left idle by the previous case from being
        // lent in this one.
        pool.reset(make_pool(NEVER_EXPIRES));
        Connection c = connect_new();
        const uint16_t port = local_port(c.near.get());
        use.run(c.near.get(), c.far.get());
        // A marker value: giving a stream back, whether it is kept or closed, must leave the
        // caller's errno alone.
        errno = ENOTRECOVERABLE;
        c.near.reset();
        EXPECT_EQ(errno, ENOTRECOVERABLE);
        if (use.kept) {
            connect_idle(port);
        } else {
            connect_new({port});
        }
    }
}

TEST_F(SocketPoolTest, CollectorDropsIdleConnectionsThatBecomeReadable) {
    const std::pair<const char*, std::function<void(ISocketStream*)>> peer_actions[] = {
        {"peer closed", [](ISocketStream* far) { far->close(); }},
        {"peer spoke unasked", [](ISocketStream* far) { ASSERT_EQ(far->write("x", 1), 1); }},
    };
    for (const auto& [what, act] : peer_actions) {
        SCOPED_TRACE(what);
        Connection c = connect_new();
        const SocketIdentity idle(c.near.get());
        const uint16_t port = local_port(c.near.get());
        c.near.reset();
        act(c.far.get());
        // Sleeping lets the collector run; no connect is made until the descriptor is gone, so the
        // closing cannot be the work of connect.
        testing::sleep_until([&] { return idle.closed(); });
        connect_new({port});
    }
}

TEST_F(SocketPoolTest, ConnectDiscardsStaleIdleConnectionsAndOpensANewOne) {
    Connection a = connect_new(), b = connect_new();
    const SocketIdentity idle_a(a.near.get()), idle_b(b.near.get());
    const uint16_t port_a = local_port(a.near.get()), port_b = local_port(b.near.get());
    a.near.reset();
    b.near.reset();
    a.far.reset();
    b.far.reset();
    // Nothing here yields, so the collector has no chance to get there first.
    block_until_readable(idle_a.fd);
    block_until_readable(idle_b.fd);
    // One connect has to get past both stale connections: stopping after the first would leave
    // idle_b open.
    Connection c = connect_new({port_a, port_b});
    EXPECT_TRUE(idle_a.closed());
    EXPECT_TRUE(idle_b.closed());
}

TEST_F(SocketPoolTest, ExpiredIdleConnectionIsClosedAndReplaced) {
    // One second, long enough for the immediate connect below to still find the connection idle.
    pool.reset(make_pool(1'000'000));
    Connection c = connect_new();
    const uint16_t port = local_port(c.near.get());
    c.near.reset();
    c.near = connect_idle(port);
    const SocketIdentity idle(c.near.get());
    c.near.reset();
    testing::sleep_until([&] { return idle.closed(); });
    char byte;
    // Zero means the far end saw the stream end, so the expired connection was really closed and
    // not just forgotten by the pool.
    EXPECT_EQ(c.far->read(&byte, 1), 0);
    connect_new({port});
}

TEST_F(SocketPoolTest, DestroyingThePoolClosesIdleConnectionsAndEndsItsThreads) {
    delete make_pool(NEVER_EXPIRES);  // before its collector has ever run
    // Covers a pool without expiry and one whose expiry of 60 seconds is still far off when it is
    // destroyed.
    for (uint64_t expiration : {NEVER_EXPIRES, uint64_t{60'000'000}}) {
        SCOPED_TRACE(expiration);
        pool.reset(make_pool(expiration));
        Connection a = connect_new(), b = connect_new();
        a.near.reset();
        b.near.reset();
        pool.reset();  // joins the collector and timer threads
        char byte;
        // The far end gives up after five seconds with -1, so a zero shows that destroying the
        // pool closed the connection, long before any expiry.
        EXPECT_EQ(a.far->read(&byte, 1), 0);
        EXPECT_EQ(b.far->read(&byte, 1), 0);
    }
}

TEST_F(SocketPoolTest, FailuresComeBackAsNullAndErrno) {
    EXPECT_EQ(pool->connect("/tmp/socket", 0), nullptr);
    EXPECT_EQ(errno, ENOSYS);

    std::unique_ptr<ISocketServer> gone(new_tcp_socket_server());
    // Listening first obtains a port the kernel considers free; destroying the server then leaves
    // nobody listening there, so the connect is refused.
    const EndPoint closed_port = listen_on_loopback(gone.get());
    gone.reset();
    EXPECT_EQ(pool->connect(closed_port), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace keltan::net
