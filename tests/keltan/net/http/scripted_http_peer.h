#pragma once
// A loopback HTTP peer with plain blocking sockets, one OS thread per
// connection: it reads each request (head and body) and answers what the
// test's script says, so tests can see exactly what a client sent and make
// it meet malformed answers, resets and silence.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keltan::net::http::testing {

// What the peer does with one request.
struct Answer {
    std::string bytes;    // sent as they are
    bool close = false;   // then the connection is closed
    bool silent = false;  // nothing is sent and the peer waits for the client to leave
    // After the bytes, the connection is relayed both ways to this loopback
    // port, as a proxy's tunnel, until one side ends.
    uint16_t relay_to = 0;
};

class ScriptedPeer {
public:
    // Called with each request and its number on its connection (from 0).
    using Script = std::function<Answer(const std::string& request, int index)>;

    // A TCP peer on 127.0.0.1, or a UNIX-domain one at `uds_path`.
    explicit ScriptedPeer(Script script, const std::string& uds_path = {}) : script_(std::move(script)) {
        listen_fd_ = uds_path.empty() ? listen_tcp() : listen_uds(uds_path);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : servers_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }

    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The IPv4 source address of each TCP connection, in host order.
    std::vector<uint32_t> peer_addresses() {
        std::lock_guard lock(mutex_);
        return peer_addresses_;
    }

private:
    int listen_tcp() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::listen(fd, 64), 0);
        return fd;
    }

    static int listen_uds(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd, 64), 0);
        return fd;
    }

    void accept_loop() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            connections_++;
            std::lock_guard lock(mutex_);
            if (peer.sin_family == AF_INET) peer_addresses_.push_back(ntohl(peer.sin_addr.s_addr));
            fds_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Bytes up to the end of the head, then the body its length or chunked
    // coding announces; false when the connection ended first.
    static bool read_request(int fd, std::string& pending, std::string& request) {
        size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(fd, pending)) return false;
        }
        std::string head = pending.substr(0, head_end + 4);
        size_t total = head.size();
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
            size_t end;
            while ((end = pending.find("0\r\n\r\n", head.size())) == std::string::npos) {
                if (!fill(fd, pending)) return false;
            }
            total = end + 5;
        } else if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
            total += std::stoul(head.substr(at + 16));
        }
        while (pending.size() < total) {
            if (!fill(fd, pending)) return false;
        }
        request = pending.substr(0, total);
        pending.erase(0, total);
        return true;
    }

    static bool fill(int fd, std::string& pending) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        pending.append(buf, n);
        return true;
    }

    void serve(int fd) {
        std::string pending, request;
        for (int index = 0; read_request(fd, pending, request); index++) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Answer answer = script_(request, index);
            if (answer.silent) continue;
            ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            if (answer.relay_to) relay(fd, pending, answer.relay_to);
            if (answer.close || answer.relay_to) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    static int connect_loopback(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    }

    static void relay(int fd, const std::string& pending, uint16_t port) {
        int far = connect_loopback(port);
        ::send(far, pending.data(), pending.size(), MSG_NOSIGNAL);
        std::thread back([fd, far] { copy(far, fd); });
        copy(fd, far);
        ::shutdown(far, SHUT_RDWR);
        back.join();
        ::close(far);
    }

    // Until `from` ends; then `to` learns that no more is coming.
    static void copy(int from, int to) {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(from, buf, sizeof(buf), 0)) > 0) {
            if (::send(to, buf, n, MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    Script script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
    std::vector<std::string> requests_;
    std::vector<uint32_t> peer_addresses_;
    std::thread acceptor_;
};

// An answer with a body and its Content-Length.
inline Answer reply(int code, std::string_view body = {}, std::string_view headers = {}) {
    return {"HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n" + std::string(headers) + "\r\n" + std::string(body)};
}

}  // namespace keltan::net::http::testing
