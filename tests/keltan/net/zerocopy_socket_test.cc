#include "keltan/net/zerocopy_socket.h"

#include <string>
#include <vector>

#include "socket_fixture.h"

namespace keltan::net {
namespace {

using testing::ConnectedPair;
using testing::RuntimeTest;

class ZeroCopyTest : public RuntimeTest {
protected:
    void SetUp() override { ASSERT_TRUE(zerocopy_available()); }
};

// Sends `size` bytes one way while a thread reads them on the other end.
void transfer(ISocketStream* from, ISocketStream* to, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7);
    std::string in(size, '\0');
    ssize_t got = 0;
    auto reader = [&] { got = to->read(in.data(), size); };
    thread* th = testing::spawn(reader);
    EXPECT_EQ(from->write(out.data(), size), static_cast<ssize_t>(size));
    testing::join(th);
    EXPECT_EQ(got, static_cast<ssize_t>(size));
    EXPECT_EQ(in, out);
}

TEST_F(ZeroCopyTest, BothEndsSendAndEachSendIsConfirmed) {
    ConnectedPair p(new_zerocopy_tcp_client(), new_zerocopy_tcp_server());
    transfer(p.near.get(), p.far.get(), 4 << 20);
    transfer(p.far.get(), p.near.get(), 100);
    // Every notice has been consumed by the sends' confirmations.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(p.near->get_underlay_object(0)));
    uint32_t counter = 0;
    EXPECT_EQ(recv_errqueue(fd, counter), -1);
    EXPECT_EQ(errno, EAGAIN);
    iovec iov[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
    EXPECT_EQ(p.near->send(iov, 2), 4);
    char buf[4];
    EXPECT_EQ(p.far->read(buf, 4), 4);
}

TEST_F(ZeroCopyTest, ConfirmationOfAFutureSendTimesOut) {
    ConnectedPair p(new_zerocopy_tcp_client(), new_zerocopy_tcp_server());
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(p.near->get_underlay_object(0)));
    char c = 'x';
    ASSERT_EQ(p.near->send(&c, 1), 1);  // send number 0, confirmed
    EXPECT_EQ(zerocopy_confirm(fd, 5, Timeout(2000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(ZeroCopyTest, QueuedBytesCountAsSentWhenTheConfirmationTimesOut) {
    ConnectedPair p(new_zerocopy_tcp_client(), new_zerocopy_tcp_server());
    // With an expired deadline the notice may not be there yet: the bytes
    // went out all the same and must not be reported as unsent.
    p.near->timeout(0);
    std::vector<char> out(64 << 10, 'z'), in(out.size());
    size_t sent = 0;
    for (int i = 0; i < 4; ++i) {
        const ssize_t r = p.near->send(out.data(), out.size());
        ASSERT_GT(r, 0);
        sent += r;
        ASSERT_EQ(p.far->read(in.data(), r), r);
    }
    p.near->timeout(-1);
    char c = 'e';
    ASSERT_EQ(p.near->send(&c, 1), 1);  // reads on past any late notices
    ASSERT_EQ(p.far->read(&c, 1), 1);
    EXPECT_EQ(c, 'e');
    EXPECT_GT(sent, 0u);
}

TEST_F(ZeroCopyTest, UnixDomainStreamsSendPlainly) {
    // SO_ZEROCOPY is refused there: the send must not wait for a notice.
    std::unique_ptr<ISocketServer> server(new_uds_server(true));
    std::string path = "/tmp/keltan_zc_" + std::to_string(getpid());
    ASSERT_EQ(server->bind(path.c_str()), 0);
    ASSERT_EQ(server->listen(), 0);
    std::unique_ptr<ISocketClient> client(new_zerocopy_tcp_client());
    std::unique_ptr<ISocketStream> near(client->connect(path.c_str()));
    ASSERT_NE(near, nullptr);
    std::unique_ptr<ISocketStream> far(server->accept());
    char buf[3] = "uo";
    EXPECT_EQ(near->write(buf, 3), 3);
    EXPECT_EQ(far->read(buf, 3), 3);
}

}  // namespace
}  // namespace keltan::net
