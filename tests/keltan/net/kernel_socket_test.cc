#include "keltan/net/kernel_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "keltan/net/basic_socket.h"
#include "socket_fixture.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/sanitizer_limits.h"

namespace keltan::net {
namespace {

using testing::ConnectedPair;
using testing::EchoServer;
using testing::RuntimeTest;

class KernelSocketTest : public RuntimeTest {};

TEST_F(KernelSocketTest, EchoServerOnOneVcpuServesAThousandClientThreads) {
    EchoServer server(new_tcp_socket_server);
    // No client time-out: under a sanitizer on a busy machine the server may
    // take minutes to reach the last client, and what counts is that it
    // reaches every one, not how soon (a server that never does hangs the test).
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    struct Ctx {
        ISocketClient* client;
        EndPoint ep;
        std::atomic<int> ok{0};
        std::atomic<int> next{0};
    } ctx{client.get(), server.endpoint()};
    auto one = [](void* arg) -> void* {
        auto* c = static_cast<Ctx*>(arg);
        const int id = c->next++;
        std::unique_ptr<ISocketStream> s(c->client->connect(c->ep));
        if (!s) return nullptr;
        char out[64], in[64];
        snprintf(out, sizeof(out), "client %d says hello", id);
        if (s->write(out, sizeof(out)) == sizeof(out) && s->read(in, sizeof(in)) == sizeof(in) &&
            memcmp(in, out, sizeof(in)) == 0) {
            ++c->ok;
        }
        return nullptr;
    };
    // Under ThreadSanitizer each server thread's stack costs the sanitizer tens
    // of milliseconds of bookkeeping, so a thousand would take minutes; a
    // quarter still puts many clients on the one vCPU at once.
    constexpr int kClients = zelfs::testing::THREAD_SANITIZER ? 250 : 1000;
    std::vector<join_handle*> threads;
    for (int i = 0; i < kClients; ++i) {
        thread* th = thread_create(one, &ctx, 256 << 10);
        ASSERT_NE(th, nullptr);
        threads.push_back(thread_enable_join(th));
    }
    for (auto* jh : threads) thread_join(jh);
    EXPECT_EQ(ctx.ok, kClients);
}

TEST_F(KernelSocketTest, ReadStopsAtTheEndOfTheStream) {
    ConnectedPair p;
    char buf[100];
    ASSERT_EQ(p.far->write(buf, 40), 40);
    p.far->close();
    EXPECT_EQ(p.near->read(buf, 100), 40);
    EXPECT_EQ(p.near->read(buf, 100), 0);
}

TEST_F(KernelSocketTest, BulkReadsWaitOnlyForWhatTheyNeed) {
    ConnectedPair p;
    testing::expect_bulk_reads_wait_only_for_what_they_need(p);
}

TEST_F(KernelSocketTest, VectorReadAndWriteKeepTheCallersArray) {
    ConnectedPair p;
    char src[12][10], dst[12][10];
    iovec out[12], in[12];
    for (int i = 0; i < 12; ++i) {
        memset(src[i], 'a' + i, 10);
        out[i] = {src[i], 10};
        in[i] = {dst[i], 10};
    }
    ASSERT_EQ(p.near->writev(out, 12), 120);
    ASSERT_EQ(p.far->readv(in, 12), 120);
    EXPECT_EQ(memcmp(src, dst, 120), 0);
    EXPECT_EQ(out[0].iov_len, 10u);
    EXPECT_EQ(in[11].iov_base, dst[11]);
}

TEST_F(KernelSocketTest, ZeroTimeoutFailsAtOnceWithoutData) {
    ConnectedPair p;
    p.near->timeout(0);
    EXPECT_EQ(p.near->timeout(), 0u);
    char c;
    EXPECT_EQ(p.near->recv(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(p.near->read(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(KernelSocketTest, SendfileIgnoresTheStreamTimeout) {
    ConnectedPair p;
    char path[] = "/tmp/keltan_sendfile_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    constexpr size_t kSize = 8 << 20;  // far more than the socket buffers hold
    std::string data(kSize, 'x');
    ASSERT_EQ(pwrite(fd, data.data(), kSize, 0), static_cast<ssize_t>(kSize));
    p.near->timeout(0);
    size_t received = 0;
    auto reader = [&] {
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = p.far->recv(buf.data(), buf.size())) > 0;) received += n;
    };
    thread* th = testing::spawn(reader);
    EXPECT_EQ(p.near->sendfile(fd, 0, kSize), static_cast<ssize_t>(kSize));
    p.near->shutdown(ShutdownHow::Write);
    testing::join(th);
    EXPECT_EQ(received, kSize);
    close(fd);
}

TEST_F(KernelSocketTest, WritesToAClosedPeerFailWithoutSigpipe) {
    // With the default action a SIGPIPE would end the test binary here.
    ConnectedPair p;
    p.far.reset();
    char buf[4096] = {};
    ssize_t r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i) r = p.near->write(buf, sizeof(buf));
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(p.near->get_underlay_object(0)));
    iovec iov[2] = {{buf, 10}, {buf, 10}};
    EXPECT_EQ(write(fd, buf, 10), -1);
    EXPECT_EQ(write_n(fd, buf, 10), -1);
    EXPECT_EQ(writev(fd, iov, 2, Timeout()), -1);
    EXPECT_EQ(writev_n(fd, iov, 2, Timeout()), -1);
    EXPECT_EQ(p.near->send(buf, 10), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(KernelSocketTest, SecondLoopIsRefusedAndTerminateLeavesConnectionsRunning) {
    std::unique_ptr<ISocketServer> server(new_tcp_socket_server());
    const EndPoint ep = testing::listen_on_loopback(server.get());
    server->set_handler({nullptr, &testing::echo});
    ASSERT_EQ(server->start_loop(), 0);
    EXPECT_EQ(server->start_loop(), -1);
    EXPECT_EQ(errno, EALREADY);
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    std::unique_ptr<ISocketStream> s(client->connect(ep));
    ASSERT_NE(s, nullptr);
    char buf[5] = "ping";
    ASSERT_EQ(s->write(buf, 5), 5);
    ASSERT_EQ(s->read(buf, 5), 5);
    server->terminate();
    // The loop has ended, so a new loop may start; the old connection echoes on.
    EXPECT_EQ(s->write(buf, 5), 5);
    EXPECT_EQ(s->read(buf, 5), 5);
    EXPECT_STREQ(buf, "ping");
    s.reset();
    EXPECT_EQ(server->start_loop(), 0);
}

TEST_F(KernelSocketTest, ClientBindsToItsSourceAddresses) {
    std::unique_ptr<ISocketServer> server(new_tcp_socket_server());
    const EndPoint ep = testing::listen_on_loopback(server.get());
    IPAddr sources[] = {IPAddr("127.0.0.2"), IPAddr("127.0.0.3")};
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client(sources, 2));
    for (int i = 0; i < 6; ++i) {
        // A local endpoint of the other family is ignored.
        EndPoint v6_local(IPAddr("::1"), 0);
        std::unique_ptr<ISocketStream> s(client->connect(ep, &v6_local));
        ASSERT_NE(s, nullptr);
        EndPoint local;
        ASSERT_EQ(s->getsockname(local), 0);
        EXPECT_TRUE(local.addr == sources[0] || local.addr == sources[1]) << local.to_string();
        delete server->accept();
    }
    EndPoint same_family(IPAddr("127.0.0.4"), 0);
    std::unique_ptr<ISocketStream> s(client->connect(ep, &same_family));
    ASSERT_NE(s, nullptr);
    EndPoint local;
    ASSERT_EQ(s->getsockname(local), 0);
    EXPECT_EQ(local.addr, IPAddr("127.0.0.4"));
    delete server->accept();
    // Only IPv4 sources for an IPv6 remote: the bind fails.
    EXPECT_EQ(client->connect(EndPoint(IPAddr("::1"), ep.port)), nullptr);
}

TEST_F(KernelSocketTest, ConnectFailuresReturnNull) {
    std::unique_ptr<ISocketServer> server(new_tcp_socket_server());
    const EndPoint ep = testing::listen_on_loopback(server.get());
    server.reset();
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    EXPECT_EQ(client->connect(ep), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    std::string long_path(200, 'p');
    EXPECT_EQ(client->connect(long_path.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(KernelSocketTest, ClientOptionsAreRecordedAndReplayed) {
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    int on = 1, value = 0;
    socklen_t len = sizeof(value);
    EXPECT_EQ(client->getsockopt(SOL_SOCKET, SO_KEEPALIVE, &value, &len), -1);
    ASSERT_EQ(client->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
    EXPECT_EQ(client->getsockopt(SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    ConnectedPair p(client.release());
    value = 0;
    EXPECT_EQ(p.near->getsockopt(SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    // An option the kernel refuses fails every connect with EINVAL.
    int bogus = 1;
    ASSERT_EQ(p.client->setsockopt(SOL_SOCKET, 12345, &bogus, sizeof(bogus)), 0);
    EndPoint ep;
    ASSERT_EQ(p.server->getsockname(ep), 0);
    EXPECT_EQ(p.client->connect(ep), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SockOptBufferTest, StoreHoldsLessThanFourKilobytes) {
    SockOptBuffer opts;
    char value[4096] = {};
    EXPECT_EQ(opts.put_opt(1, 1, value, 2000), 0);
    EXPECT_EQ(opts.put_opt(1, 2, value, 2095), 0);
    EXPECT_EQ(opts.put_opt(1, 3, value, 1), -1);  // would reach 4096
    EXPECT_EQ(opts.size(), 2u);
    socklen_t small = 10;
    EXPECT_EQ(opts.get_opt(1, 1, value, &small), -1);  // does not fit
}

TEST_F(KernelSocketTest, ServerOptionsApplyToListeningAndAcceptedSockets) {
    std::unique_ptr<ISocketServer> server(new_tcp_socket_server());
    int on = 1, value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(server->setsockopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    const EndPoint ep = testing::listen_on_loopback(server.get());
    EXPECT_EQ(server->getsockopt(SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(server->setsockopt(SOL_SOCKET, 12345, &on, sizeof(on)), -1);
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    std::unique_ptr<ISocketStream> near(client->connect(ep));
    EndPoint remote;
    std::unique_ptr<ISocketStream> far(server->accept(&remote));
    ASSERT_NE(far, nullptr);
    EndPoint near_local;
    ASSERT_EQ(near->getsockname(near_local), 0);
    EXPECT_EQ(remote, near_local);
    value = 0;
    EXPECT_EQ(far->getsockopt(SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
    EXPECT_EQ(value, 1);
}

class UdsServerTest : public RuntimeTest {
protected:
    bool exists() const { return access(path_.c_str(), F_OK) == 0; }

    TempDir dir_;
    std::string path_ = dir_ / "sock";
};

TEST_F(UdsServerTest, AutoremoveReplacesStaleFileAndRemovesItsOwn) {
    {
        std::unique_ptr<ISocketServer> stale(new_uds_server(false));
        ASSERT_EQ(stale->bind(path_.c_str()), 0);
    }
    ASSERT_TRUE(exists());
    std::unique_ptr<ISocketServer> refused(new_uds_server(false));
    EXPECT_EQ(refused->bind(path_.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    {
        std::unique_ptr<ISocketServer> server(new_uds_server(true));
        ASSERT_EQ(server->bind(path_.c_str()), 0);
        ASSERT_EQ(server->listen(), 0);
        server->set_handler({nullptr, &testing::echo});
        ASSERT_EQ(server->start_loop(), 0);
        std::unique_ptr<ISocketClient> client(new_uds_client());
        std::unique_ptr<ISocketStream> s(client->connect(path_.c_str()));
        ASSERT_NE(s, nullptr);
        char buf[4] = "uds";
        ASSERT_EQ(s->write(buf, 4), 4);
        ASSERT_EQ(s->read(buf, 4), 4);
        EXPECT_STREQ(buf, "uds");
        char name[128] = {};
        EXPECT_EQ(s->getpeername(name, sizeof(name)), 0);
        EXPECT_EQ(path_, name);
        EXPECT_EQ(s->getsockname(name, sizeof(name)), -1);  // the client end has no name
    }
    EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace keltan::net
