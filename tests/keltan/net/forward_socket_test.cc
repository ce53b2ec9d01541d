/*
 * Tests the wrapper classes that hand socket calls on to another socket object. Small pass-through
 * subclasses supply the calls the base classes leave to them, and the tests then check who deletes
 * the wrapped object, how deeper layers are reached and that settings land on the innermost
 * object. The flag given at construction decides ownership: with true the wrapper deletes what it
 * wraps, with false the caller keeps it.
 */
#include "keltan/net/forward_socket.h"

#include <memory>

#include "keltan/net/kernel_socket.h"
#include "socket_fixture.h"

namespace keltan::net {
namespace {

using testing::ConnectedPair;
using testing::RuntimeTest;

// The smallest useful wrapper: the data path passes through as well.
class PassThroughStream : public ForwardSocketStream {
public:
    using ForwardSocketStream::ForwardSocketStream;

    int close() override { return underlay_->close(); }
    ssize_t read(void* buf, size_t count) override { return underlay_->read(buf, count); }
    ssize_t readv(const iovec* iov, int iovcnt) override { return underlay_->readv(iov, iovcnt); }
    ssize_t write(const void* buf, size_t count) override { return underlay_->write(buf, count); }
    ssize_t writev(const iovec* iov, int iovcnt) override { return underlay_->writev(iov, iovcnt); }
    ssize_t recv(void* buf, size_t count, int flags) override { return underlay_->recv(buf, count, flags); }
    ssize_t recv(const iovec* iov, int iovcnt, int flags) override {
        return underlay_->recv(iov, iovcnt, flags);
    }
    ssize_t send(const void* buf, size_t count, int flags) override {
        return underlay_->send(buf, count, flags);
    }
    ssize_t send(const iovec* iov, int iovcnt, int flags) override {
        return underlay_->send(iov, iovcnt, flags);
    }
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        return underlay_->sendfile(in_fd, offset, count);
    }
};

// Streams it returns are those of the wrapped client, not wrapped themselves, so settings seen on
// them must have come through that client.
class PassThroughClient : public ForwardSocketClient {
public:
    using ForwardSocketClient::ForwardSocketClient;
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local) override {
        return underlay_->connect(remote, local);
    }
    ISocketStream* connect(const char* path, size_t count) override {
        return underlay_->connect(path, count);
    }
};

// Supplies just accepting and the handler. Binding and listening go through the base class.
class PassThroughServer : public ForwardSocketServer {
public:
    using ForwardSocketServer::ForwardSocketServer;
    ISocketStream* accept(EndPoint* remote) override { return underlay_->accept(remote); }
    int set_handler(Handler handler) override { return underlay_->set_handler(handler); }
};

class ForwardSocketTest : public RuntimeTest {};

TEST_F(ForwardSocketTest, WrapperWithoutOwnershipLeavesTheStreamUsable) {
    ConnectedPair p;
    auto* wrapper = new PassThroughStream(p.near.get(), false);
    char buf[3] = "hi";
    ASSERT_EQ(wrapper->write(buf, 3), 3);
    // Only the wrapper goes. The second write would use a deleted stream if the flag were ignored.
    delete wrapper;
    ASSERT_EQ(p.near->write(buf, 3), 3);
    char in[6];
    // Both three-byte writes arrive, terminators included.
    EXPECT_EQ(p.far->read(in, 6), 6);
}

TEST_F(ForwardSocketTest, UnderlayObjectsThroughEveryLevel) {
    ConnectedPair p;
    // Released because the wrappers below take over ownership. Left in the pair, the stream would
    // be deleted twice.
    ISocketStream* kernel = p.near.release();
    const intptr_t fd = static_cast<KernelSocketStream*>(kernel)->fd();
    // Each level owns the next, so destroying outer deletes the inner wrapper, which in turn
    // deletes the kernel stream.
    PassThroughStream outer(new PassThroughStream(kernel, true), true);
    // The result is an untyped pointer, so it is first cast to Object and only then dynamically to
    // the wrapper. A direct cast to the wrapper could give a wrong address if the base is not at
    // its start.
    auto* level0 = static_cast<Object*>(outer.get_underlay_object(0));
    auto* inner = dynamic_cast<PassThroughStream*>(level0);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(static_cast<Object*>(inner->get_underlay_object(0)), static_cast<Object*>(kernel));
    // Level 0 is the object directly wrapped, and each further level is asked of that object. The
    // kernel stream answers with its descriptor number in place of a pointer, which is level 1
    // from inner and level 2 from outer.
    EXPECT_EQ(reinterpret_cast<intptr_t>(inner->get_underlay_object(1)), fd);
    EXPECT_EQ(reinterpret_cast<intptr_t>(outer.get_underlay_object(2)), fd);
}

TEST_F(ForwardSocketTest, SettingsGoToTheWrappedObject) {
    ConnectedPair p;
    PassThroughStream stream(p.near.get(), false);
    stream.timeout(1234);
    // Read from the wrapped stream itself, which shows the wrapper does not merely store the
    // value.
    EXPECT_EQ(p.near->timeout(), 1234u);
    EXPECT_EQ(stream.timeout(), 1234u);
    EndPoint a, b;
    EXPECT_EQ(stream.getpeername(a), 0);
    EXPECT_EQ(p.near->getpeername(b), 0);
    EXPECT_EQ(a, b);

    PassThroughClient client(new_tcp_socket_client(), true);
    client.timeout(99'000'000);
    int on = 1, value = 0;
    socklen_t len = sizeof(value);
    // Set before connecting. The option and the timeout belong to the client and are carried to
    // the streams it makes, as checked on s below.
    ASSERT_EQ(client.setsockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
    EXPECT_EQ(client.get_underlay_object(1), nullptr);  // a kernel client has nothing underneath

    PassThroughServer server(new_tcp_socket_server(), true);
    const EndPoint ep = testing::listen_on_loopback(&server);
    // Connecting succeeds before accept is called, since the kernel completes connections for a
    // listening socket by itself.
    std::unique_ptr<ISocketStream> s(client.connect(ep, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->timeout(), 99'000'000u);
    EXPECT_EQ(s->getsockopt(SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    // The caller owns the accepted stream, and null means the peer address is not wanted.
    delete server.accept(nullptr);
    // Zero is a valid descriptor, so the check is for not negative.
    EXPECT_GE(reinterpret_cast<intptr_t>(server.get_underlay_object(1)), 0);
}

}  // namespace
}  // namespace keltan::net
