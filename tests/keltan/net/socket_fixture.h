#pragma once
// Loopback connections for socket tests: a pair connected through a server
// on the calling vCPU, and an echo server on a vCPU of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "keltan/net/socket.h"
#include "runtime.h"

namespace keltan::net::testing {

inline const EndPoint LOOPBACK(IPAddr("127.0.0.1"), 0);

// Binds to a kernel-chosen loopback port and listens; the bound endpoint.
inline EndPoint listen_on_loopback(ISocketServer* server) {
    EXPECT_EQ(server->bind(LOOPBACK), 0);
    EXPECT_EQ(server->listen(), 0);
    EndPoint ep;
    EXPECT_EQ(server->getsockname(ep), 0);
    return ep;
}

// Both ends of one TCP connection made on the calling vCPU.
struct ConnectedPair {
    std::unique_ptr<ISocketServer> server;
    std::unique_ptr<ISocketClient> client;
    std::unique_ptr<ISocketStream> near;  // the client's end
    std::unique_ptr<ISocketStream> far;   // the server's end

    explicit ConnectedPair(ISocketClient* c = new_tcp_socket_client(),
                           ISocketServer* s = new_tcp_socket_server())
        : server(s), client(c) {
        const EndPoint ep = listen_on_loopback(server.get());
        near.reset(client->connect(ep));
        far.reset(server->accept());
        EXPECT_NE(near, nullptr);
        EXPECT_NE(far, nullptr);
    }
};

// A full-length read fed in small pieces with pauses gets every byte without
// waiting past the last one; a read that a stalled peer leaves short fails
// with its own errno; and afterwards the stream wakes for a single byte again.
inline void expect_bulk_reads_wait_only_for_what_they_need(ConnectedPair& p) {
    constexpr size_t kPiece = 16 << 10, kPieces = 40;
    std::string out(kPiece * kPieces, 'x'), in(out.size(), 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
    // A read that waits for bytes that never come fails here instead of hanging.
    p.near->timeout(10'000'000);
    auto feeder = [&] {
        for (size_t i = 0; i < kPieces; ++i) {
            p.far->write(out.data() + i * kPiece, kPiece);
            thread_usleep(500);
        }
    };
    thread* th = spawn(feeder);
    EXPECT_EQ(p.near->read(in.data(), in.size()), static_cast<ssize_t>(in.size()));
    join(th);
    EXPECT_TRUE(in == out) << "the bytes read differ from those sent";

    p.near->timeout(200'000);
    ASSERT_EQ(p.far->write(out.data(), 100 << 10), 100 << 10);
    errno = 0;
    EXPECT_EQ(p.near->read(in.data(), in.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    p.near->timeout(10'000'000);
    auto late_byte = [&] {
        thread_usleep(10'000);
        p.far->write("!", 1);
    };
    th = spawn(late_byte);
    char c = 0;
    EXPECT_EQ(p.near->recv(&c, 1), 1);
    EXPECT_EQ(c, '!');
    join(th);
}

// Echoes everything back until the peer closes.
inline int echo(void*, ISocketStream* s) {
    char buf[4096];
    for (;;) {
        const ssize_t n = s->recv(buf, sizeof(buf));
        if (n <= 0 || s->write(buf, n) != n) return 0;
    }
}

// A server made by `make` that echoes on an OS thread (and vCPU) of its own
// until the object goes.
class EchoServer {
public:
    explicit EchoServer(std::function<ISocketServer*()> make) : os_thread_([this, make] { run(make); }) {
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer() {
        stop_ = true;
        os_thread_.join();
    }
    EndPoint endpoint() const { return ep_; }

private:
    void run(const std::function<ISocketServer*()>& make) {
        Runtime runtime;
        std::unique_ptr<ISocketServer> server(make());
        ep_ = listen_on_loopback(server.get());
        server->set_handler({nullptr, &echo});
        EXPECT_EQ(server->start_loop(), 0);
        ready_ = true;
        while (!stop_) thread_usleep(1000);
    }

    EndPoint ep_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::thread os_thread_;
};

}  // namespace keltan::net::testing
