/*
 * Runs TLS streams over local connections and checks what a caller sees: echoed data, errno after
 * a refused handshake, vector I/O, closing, and exchanges with the openssl command line. A typical
 * test makes a server and a client context, wraps TCP sockets in them, connects, and sets the host
 * name on the new stream. The name has to be set before the first read or write, because
 * connecting does not finish the handshake and a bad certificate shows only at that first
 * transfer. Contexts are passed as raw pointers, so they are declared before the sockets and
 * streams that use them and are destroyed after them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "keltan/net/tls.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/keltan/net/child_process.h"
#include "tests/keltan/net/socket_fixture.h"
#include "tests/keltan/net/tls_test_certs.h"

namespace keltan::net {
namespace {

using testing::CertPair;
using testing::test_certs;
using Context = std::unique_ptr<TLSContext>;
using Stream = std::unique_ptr<ISocketStream>;
using Client = std::unique_ptr<ISocketClient>;

// Bounds the blocking calls, so a peer that never answers fails the test instead of hanging it.
constexpr uint64_t kTimeout = 10'000'000;

Context server_context(const CertPair& pair) {
    return Context(new_tls_context(pair.cert.c_str(), pair.key.c_str(), nullptr));
}

// Verifies peers against the test CA unless `mode` says otherwise.
Context client_context(VerifyMode mode = VerifyMode::Peer) {
    // The client has no certificate of its own; the CA text is what lets it check the server's
    // chain.
    Context ctx(new_tls_context(nullptr, nullptr, nullptr));
    EXPECT_EQ(ctx->set_ca_cert(test_certs().ca.c_str()), 0);
    EXPECT_EQ(ctx->set_verify_mode(mode), 0);
    return ctx;
}

// Writes `data` and reads the same number of bytes back.
std::string round_trip(ISocketStream* s, const std::string& data) {
    // A short transfer counts as a failure. The text returned then differs from the expected echo,
    // so the caller's comparison shows which half broke.
    if (s->write(data.data(), data.size()) != ssize_t(data.size())) return "write failed";
    std::string back(data.size(), '\0');
    if (s->read(back.data(), back.size()) != ssize_t(back.size())) return "read failed";
    return back;
}

class TLSStreamTest : public testing::RuntimeTest {};

// Under Peer both the chain and the name must match: the untrusted certificate fails on its chain,
// the one for other.example on its name. Under None neither is checked, so the same two
// certificates get through with the host name localhost.
TEST_F(TLSStreamTest, EchoThroughTLSClientAndServer) {
    auto& c = test_certs();
    struct Case {
        const char* name;
        const CertPair* server_cert;
        VerifyMode mode;
        const char* hostname;
        bool succeeds;
    } cases[] = {
        {"host name", &c.localhost, VerifyMode::Peer, "localhost", true},
        {"address literal", &c.localhost, VerifyMode::Peer, "127.0.0.1", true},
        {"certificate for another host", &c.other, VerifyMode::Peer, "localhost", false},
        {"host that the certificate does not name", &c.localhost, VerifyMode::Peer, "other.example", false},
        {"untrusted certificate", &c.untrusted, VerifyMode::Peer, "localhost", false},
        {"untrusted, without verification", &c.untrusted, VerifyMode::None, "localhost", true},
        {"other host, without verification", &c.other, VerifyMode::None, "localhost", true},
    };
    // A TLS record carries at most 16,384 bytes of plain text, so 100,000 bytes need at least
    // seven records each way.
    const std::string data(100'000, 'x');
    for (auto& k : cases) {
        Context server_ctx = server_context(*k.server_cert);
        testing::EchoServer server(
            [&] { return new_tls_server(server_ctx.get(), new_tcp_socket_server(), true); });
        Context client_ctx = client_context(k.mode);
        // The final true hands the TCP client to the TLS client, so only the outer object is held
        // here.
        Client client(new_tls_client(client_ctx.get(), new_tcp_socket_client(), true));
        client->timeout(kTimeout);
        Stream s(client->connect(server.endpoint()));
        ASSERT_NE(s, nullptr) << k.name;
        tls_stream_set_hostname(s.get(), k.hostname);
        if (k.succeeds) {
            EXPECT_EQ(round_trip(s.get(), data), data) << k.name;
        } else {
            // The connect above has succeeded even for a bad certificate. Clearing errno makes
            // sure that EPERM comes from this write.
            errno = 0;
            EXPECT_EQ(s->write("x", 1), -1) << k.name;
            EXPECT_EQ(errno, EPERM) << k.name;
        }
    }
}

TEST_F(TLSStreamTest, VectorsCrossEntryAndRecordBoundaries) {
    Context server_ctx = server_context(test_certs().localhost);
    testing::EchoServer server(
        [&] { return new_tls_server(server_ctx.get(), new_tcp_socket_server(), true); });
    Context client_ctx = client_context();
    Client client(new_tls_client(client_ctx.get(), new_tcp_socket_client(), true));
    client->timeout(kTimeout);
    Stream s(client->connect(server.endpoint()));
    ASSERT_NE(s, nullptr);
    tls_stream_set_hostname(s.get(), "localhost");
    for (int entries : {2, 40}) {
        std::vector<std::string> out, in;
        std::vector<iovec> wv, rv;
        for (int i = 0; i < entries; ++i) {
            // Entries 0, 3, 6 and so on are empty and the rest grow with the index: entry 1 has
            // 1,700 bytes, and entry 38 has 27,600, more than one record holds. The letter changes
            // with the index, so misplaced bytes show up in the comparison.
            out.push_back(std::string(i % 3 == 0 ? 0 : 1000 + i * 700, char('a' + i % 26)));
            in.push_back(std::string(out.back().size(), '\0'));
        }
        size_t total = 0;
        // A second loop, because growing the vectors can move their strings, and the buffer of an
        // empty or short string moves with it. Pointers taken in the first loop could be stale.
        for (int i = 0; i < entries; ++i) {
            wv.push_back({out[i].data(), out[i].size()});
            rv.push_back({in[i].data(), in[i].size()});
            total += out[i].size();
        }
        // The calls must leave the caller's array as it was, although they have to track progress
        // across entries. The copy lets the first base and the last length be compared.
        auto wv_before = wv;
        EXPECT_EQ(s->writev(wv.data(), entries), ssize_t(total));
        EXPECT_EQ(s->readv(rv.data(), entries), ssize_t(total));
        EXPECT_EQ(in, out);
        EXPECT_EQ(wv[0].iov_base, wv_before[0].iov_base);
        EXPECT_EQ(wv[entries - 1].iov_len, wv_before[entries - 1].iov_len);
    }
}

TEST_F(TLSStreamTest, FailedConnectKeepsTheRealError) {
    EndPoint gone;
    {
        // Destroyed at the end of this block, which leaves an address that nothing listens on.
        std::unique_ptr<ISocketServer> listener(new_tcp_socket_server());
        gone = testing::listen_on_loopback(listener.get());
    }
    Context ctx = client_context();
    Client client(new_tls_client(ctx.get(), new_tcp_socket_client(), true));
    errno = 0;
    EXPECT_EQ(client->connect(gone), nullptr);
    // The TCP error must still be in errno after the TLS client has given up on the connection.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(TLSStreamTest, UnsettableHostNameFailsTheHandshake) {
    // Longer than a server name may be, so it cannot be sent.
    const std::string too_long(300, 'a');
    Context server_ctx = server_context(test_certs().localhost);
    testing::EchoServer server(
        [&] { return new_tls_server(server_ctx.get(), new_tcp_socket_server(), true); });
    // Verification is off, so it is the name itself, not a mismatch with the certificate, that
    // makes the write fail.
    Context client_ctx = client_context(VerifyMode::None);
    Client client(new_tls_client(client_ctx.get(), new_tcp_socket_client(), true));
    client->timeout(kTimeout);
    Stream s(client->connect(server.endpoint()));
    ASSERT_NE(s, nullptr);
    tls_stream_set_hostname(s.get(), too_long.c_str());
    EXPECT_EQ(s->write("x", 1), -1);
    EXPECT_EQ(errno, EPERM);
}

// Both ends of one connection on this vCPU, the server's on a thread of its own.
struct TLSPair {
    // Members are built in this order and destroyed in reverse, so the TLS streams go before the
    // contexts and raw streams they point to. The final false on each stream leaves the raw
    // streams in the ownership of this member.
    testing::ConnectedPair raw;
    Context server_ctx = server_context(test_certs().localhost);
    Context client_ctx = client_context();
    Stream client{new_tls_stream(client_ctx.get(), raw.near.get(), SecurityRole::Client, false)};
    Stream server{new_tls_stream(server_ctx.get(), raw.far.get(), SecurityRole::Server, false)};
};

TEST_F(TLSStreamTest, ShortReadAtCloseAndCloseWithoutOwnership) {
    TLSPair p;
    p.raw.near->timeout(kTimeout);
    p.raw.far->timeout(kTimeout);
    tls_stream_set_hostname(p.client.get(), "localhost");
    // Runs on its own thread because the handshake needs both ends: the server's write and the
    // client's read each wait for messages from the other.
    auto send_and_close = [&] {
        EXPECT_EQ(p.server->write(std::string(60, 's').data(), 60), 60);
        EXPECT_EQ(p.server->close(), 0);
    };
    thread* th = testing::spawn(send_and_close);
    char buf[100];
    // Asks for 100 bytes, but only 60 come before the close, so the read returns the short count
    // and no error.
    EXPECT_EQ(p.client->read(buf, sizeof(buf)), 60);
    testing::join(th);
    // The TLS layer is closed; the kernel stream under it is not.
    EXPECT_EQ(p.raw.far->write("raw", 3), 3);
    EXPECT_EQ(p.raw.near->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "raw");
}

TEST_F(TLSStreamTest, UnderlayAndTimeoutReachTheKernelStream) {
    TLSPair p;
    EXPECT_EQ(p.client->get_underlay_object(0), static_cast<Object*>(p.raw.near.get()));
    // Level 0 is the stream right under the TLS layer. A higher level is passed down less one, so
    // level 1 here is level 0 of the kernel stream.
    EXPECT_EQ(p.client->get_underlay_object(1), p.raw.near->get_underlay_object(0));
    p.client->timeout(1234);
    EXPECT_EQ(p.raw.near->timeout(), 1234u);
}

TEST_F(TLSStreamTest, HostNameOnAPlainStreamIsIgnored) {
    testing::ConnectedPair raw;
    CaptureLogOutput out;
    ScopedLogger scope(default_logger, &out, ALOG_DEBUG);
    // A stream without TLS and a null stream are both accepted silently: nothing may be logged,
    // even at debug level.
    tls_stream_set_hostname(raw.near.get(), "localhost");
    tls_stream_set_hostname(nullptr, "localhost");
    EXPECT_TRUE(out.lines().empty());
}

TEST_F(TLSStreamTest, NullArgumentsAreRefused) {
    Context ctx = client_context();
    testing::ConnectedPair raw;
    errno = 0;
    // A missing context and a missing lower object are both refused with null. The false flag
    // keeps raw the owner of its sockets.
    EXPECT_EQ(new_tls_stream(nullptr, raw.near.get(), SecurityRole::Client, false), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(new_tls_client(ctx.get(), nullptr, false), nullptr);
    EXPECT_EQ(new_tls_server(nullptr, raw.server.get(), false), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Connects to a peer that may still be starting; null once it has ended.
Stream connect_when_up(ISocketClient* client, const EndPoint& ep, testing::ChildProcess& peer) {
    // The peer's life bounds the loop, so no count of attempts is needed. A refused connect means
    // that openssl is not listening yet, and the next try comes 10 ms later.
    while (peer.running()) {
        if (ISocketStream* s = client->connect(ep)) return Stream(s);
        thread_usleep(10'000);
    }
    return nullptr;
}

TEST_F(TLSStreamTest, OpensslServerAsPeer) {
    auto& c = test_certs();
    uint16_t port = testing::free_loopback_port();
    testing::ChildProcess peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", c.localhost.cert_file, "-key", c.localhost.key_file, "-rev",
                                "-quiet"});
    ASSERT_TRUE(peer.started());
    Context ctx = client_context();
    Client client(new_tls_client(ctx.get(), new_tcp_socket_client(), true));
    client->timeout(kTimeout);
    Stream s = connect_when_up(client.get(), EndPoint(IPAddr("127.0.0.1"), port), peer);
    ASSERT_NE(s, nullptr);
    tls_stream_set_hostname(s.get(), "localhost");
    // With -rev the server sends each line back reversed and keeps the newline at the end. It
    // needs that newline to know the line is complete, and the reply has the same length, as
    // round_trip expects.
    EXPECT_EQ(round_trip(s.get(), "keltan\n"), "natlek\n");
}

TEST_F(TLSStreamTest, OpensslClientAsPeer) {
    auto& c = test_certs();
    // The server context is made without a version argument. A client held to TLS 1.2 must get its
    // data through, one held to TLS 1.1 must not.
    struct Case {
        const char* version_flag;
        bool succeeds;
    } cases[] = {{"-tls1_2", true}, {"-tls1_1", false}};
    for (auto& k : cases) {
        Context ctx = server_context(c.localhost);
        std::unique_ptr<ISocketServer> server(new_tls_server(ctx.get(), new_tcp_socket_server(), true));
        server->timeout(kTimeout);
        EndPoint ep = testing::listen_on_loopback(server.get());
        // This file becomes the client's standard input, so it must be complete before the child
        // starts. The temporary stream is closed, and so flushed, at the end of the statement.
        std::ofstream(c.dir / "ping") << "ping\n";
        testing::ChildProcess peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ep.port),
                                    "-CAfile", c.ca_file, "-verify_return_error", "-servername", "localhost",
                                    "-verify_hostname", "localhost", k.version_flag, "-quiet"},
                                   c.dir / "ping");
        ASSERT_TRUE(peer.started());
        // Accepting does not wait for the handshake, so the failing case gets a stream here as
        // well and is judged by its read.
        Stream s(server->accept());
        ASSERT_NE(s, nullptr);
        s->timeout(kTimeout);
        char buf[5] = {};
        if (k.succeeds) {
            EXPECT_EQ(s->read(buf, 5), 5) << k.version_flag;
            EXPECT_EQ(std::string(buf, 5), "ping\n");
        } else {
            // Both an end of stream and an error count as a refusal.
            EXPECT_LE(s->read(buf, 5), 0) << k.version_flag;
        }
    }
}

}  // namespace
}  // namespace keltan::net
