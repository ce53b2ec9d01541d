#pragma once
// Loopback connections for socket tests: a pair connected through a server
// on the calling vCPU, and an echo server on a vCPU of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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
