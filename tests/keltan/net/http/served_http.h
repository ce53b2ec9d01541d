#pragma once
// An HTTP server on loopback, served by a vCPU on an OS thread of its own,
// a plain blocking client socket to talk to it byte by byte, and curl.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keltan/net/http/server.h"
#include "keltan/init.h"
#include "tests/keltan/net/socket_fixture.h"
#include "tests/support/outside_program.h"

namespace keltan::net::http::testing {

using keltan::net::testing::listen_on_loopback;

// Long enough never to fire in a test that does not wait for it.
constexpr auto kPatience = std::chrono::seconds(10);

class ServedHTTP {
public:
    using Setup = std::function<void(HTTPServer*)>;
    // The socket server that accepts the connections (TLS, say).
    using MakeSockets = std::function<ISocketServer*()>;

    explicit ServedHTTP(Setup setup, uint64_t request_head_timeout = kDefaultRequestHeadTimeout,
                        MakeSockets make_sockets = &new_tcp_socket_server)
        : os_thread_([this, setup, request_head_timeout, make_sockets] {
              run(setup, request_head_timeout, make_sockets);
          }) {
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServedHTTP() { stop(); }

    // Destroys the HTTP server (with the connections it serves), then the
    // socket server; returns once both are gone.
    void stop() {
        stop_ = true;
        if (os_thread_.joinable()) os_thread_.join();
    }

    uint16_t port() const { return port_; }

    // The results of handle_connection, once there are `count`.
    std::vector<int> results(size_t count) {
        for (;;) {
            {
                std::lock_guard lock(results_lock_);
                if (results_.size() >= count) return results_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    static int serve_connection(void* self, ISocketStream* stream) {
        auto* served = static_cast<ServedHTTP*>(self);
        int ret = served->http_->handle_connection(stream);
        std::lock_guard lock(served->results_lock_);
        served->results_.push_back(ret);
        return ret;
    }

    // The runtime starts and stops the way the program's threads do it, so
    // that what handlers leave on this thread (an HTTP client's connection
    // pools, say) goes with it.
    void run(const Setup& setup, uint64_t request_head_timeout, const MakeSockets& make_sockets) {
        EXPECT_EQ(keltan::init(INIT_EVENT_EPOLL, 0, {}), 0);
        http_ = new_http_server(request_head_timeout);
        setup(http_);
        std::unique_ptr<ISocketServer> sockets(make_sockets());
        port_ = listen_on_loopback(sockets.get()).port;
        sockets->set_handler({this, &serve_connection});
        EXPECT_EQ(sockets->start_loop(), 0);
        ready_ = true;
        while (!stop_) thread_usleep(1000);
        sockets->terminate();
        delete http_;
        sockets.reset();
        keltan::fini();
    }

    HTTPServer* http_ = nullptr;
    uint16_t port_ = 0;
    std::mutex results_lock_;
    std::vector<int> results_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::thread os_thread_;
};

// A blocking loopback TCP connection; every wait is bounded by kPatience.
class RawClient {
public:
    explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{std::chrono::seconds(kPatience).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ~RawClient() { ::close(fd_); }

    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // One response: its head, and as many body bytes as its Content-Length
    // says unless it answers a HEAD request.
    std::string response(bool with_body = true) {
        size_t head_end;
        while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::exchange(buffered_, {});
        }
        size_t total = head_end + 4 + (with_body ? content_length(buffered_.substr(0, head_end)) : 0);
        while (buffered_.size() < total && fill()) {
        }
        std::string one = buffered_.substr(0, total);
        buffered_.erase(0, std::min(total, buffered_.size()));
        return one;
    }

    // True once the server has closed the connection (and sent nothing more).
    bool closed_by_peer() { return buffered_.empty() && !fill(); }

    // True when the server closed the connection already, without waiting.
    bool closed_now() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && closed_by_peer();
    }

private:
    static size_t content_length(const std::string& head) {
        size_t at = head.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }

    bool fill() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        buffered_.append(buf, n);
        return true;
    }

    int fd_;
    std::string buffered_;
};

// The output of a curl command line, which never waits long.
inline std::string curl(const std::string& args) {
    std::string output;
    EXPECT_TRUE(zelfs::testing::program_installed("curl"));
    FILE* pipe = popen(("curl -s --max-time 10 " + args).c_str(), "r");
    if (!pipe) return output;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) output.append(buf, n);
    pclose(pipe);
    return output;
}

}  // namespace keltan::net::http::testing
