/*
 * Tests the TCP sockets that rely on a shared edge-triggered poller. The poller has to be running
 * before a socket is made and is stopped after the test body, when the sockets local to it are
 * gone. The tests cover being woken by late data, ending a wait by timeout or interrupt, and
 * echoing large transfers through the accept loop.
 */
#include "keltan/net/et_socket.h"

#include "socket_fixture.h"

namespace keltan::net {
namespace {

using testing::ConnectedPair;
using testing::RuntimeTest;

class ETSocketTest : public RuntimeTest {
protected:
    void SetUp() override { ASSERT_GT(et_poller_init(), 0); }
    void TearDown() override { et_poller_fini(); }
};

TEST_F(ETSocketTest, ReceiverIsWokenWhenDataArrivesLater) {
    ConnectedPair p(new_et_tcp_socket_client(), new_et_tcp_socket_server());
    auto late_sender = [&] {
        // The 10 ms delay lets the read start on an empty socket, so it has to be woken by the
        // arrival.
        thread_usleep(10'000);
        p.far->write("late", 5);
    };
    thread* th = testing::spawn(late_sender);
    char buf[5] = {};
    EXPECT_EQ(p.near->read(buf, 5), 5);
    EXPECT_STREQ(buf, "late");
    testing::join(th);
}

TEST_F(ETSocketTest, BulkReadsWaitOnlyForWhatTheyNeed) {
    ConnectedPair p(new_et_tcp_socket_client(), new_et_tcp_socket_server());
    testing::expect_bulk_reads_wait_only_for_what_they_need(p);
}

TEST_F(ETSocketTest, ReceiveWithoutDataTimesOutOrIsInterrupted) {
    ConnectedPair p(new_et_tcp_socket_client(), new_et_tcp_socket_server());
    p.near->timeout(20'000);
    char c;
    EXPECT_EQ(p.near->recv(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Lifts the 20 ms limit, so that the interrupt and not the timeout ends the next wait.
    p.near->timeout(-1);
    ssize_t got = 0;
    int err = 0;
    auto reader = [&] {
        got = p.near->recv(&c, 1);
        err = errno;
    };
    thread* th = testing::spawn(reader);
    thread_yield();
    thread_interrupt(th, EINTR);
    testing::join(th);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(ETSocketTest, AcceptLoopServesEchoes) {
    std::unique_ptr<ISocketServer> server(new_et_tcp_socket_server());
    const EndPoint ep = testing::listen_on_loopback(server.get());
    server->set_handler({nullptr, &testing::echo});
    ASSERT_EQ(server->start_loop(), 0);
    std::unique_ptr<ISocketClient> client(new_et_tcp_socket_client());
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ISocketStream> s(client->connect(ep));
        ASSERT_NE(s, nullptr);
        // Larger than the socket buffers, so that sends wait for the writer slot.
        std::string out(8 << 20, static_cast<char>('a' + i)), in(out.size(), 0);
        auto reader = [&] { s->read(in.data(), in.size()); };
        // The reader must run alongside the write. The server echoes as it receives, and if nobody
        // took the echo both directions would fill up and neither side could go on. A different
        // letter per round exposes bytes left from an earlier one.
        thread* th = testing::spawn(reader);
        EXPECT_EQ(s->write(out.data(), out.size()), static_cast<ssize_t>(out.size()));
        testing::join(th);
        EXPECT_EQ(in, out);
    }
    server.reset();
}

}  // namespace
}  // namespace keltan::net
