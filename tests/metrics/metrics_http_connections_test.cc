// What a peer of the metrics port can hold: the server keeps a bounded number
// of connections, and each request must be done within the server's time
// limit however slowly its bytes come.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/metrics/metrics_server.h"

namespace ZelFileSystem::Admin {
namespace {

using testing::MetricsServer;

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The server's descriptors in this process: its listening socket and the
// connections it accepted, all of which have the port as their own.
int descriptors_on_port(uint16_t port) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// A scrape on a fresh connection: its answer, empty when the connection was
// closed without one.
std::string scrape(uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::string answer;
    if (::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) == ssize_t(kGet.size())) {
        char buf[4096];
        ssize_t n;
        while (answer.find("zelfs2_write_latency ") == std::string::npos &&
               (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, n);
    }
    ::close(fd);
    return answer;
}

TEST(MetricsHttpConnectionsTest, HeldConnectionsStayUnderTheCapAndAScrapeIsAnsweredOnceTheyGo) {
    constexpr int kHeld = 2000;
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    std::vector<int> held;
    int most = 0;
    for (int i = 0; i < kHeld; ++i) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        held.push_back(fd);
        if (i % 100 == 99) most = std::max(most, descriptors_on_port(server.port()));
    }
    // The listening socket, the connections served, and one that is being
    // turned away.
    EXPECT_LE(most, kMaxMetricsConnections + 2);
    for (int fd : held) ::close(fd);
    // The connections it kept end as their peers leave.
    std::string answer;
    for (int attempt = 0; attempt < 200 && answer.empty(); ++attempt) {
        answer = scrape(server.port());
        if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\nzelfs2_write_latency "), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// What a connection sends at first and then every second, and whether the
// server is to close it.
struct PeerCase {
    const char* name;
    std::string first;
    std::string each_second;
    bool closed_by_server;
};

struct Peer : PeerCase {
    explicit Peer(PeerCase c) : PeerCase(std::move(c)) {}

    int fd = -1;
    bool closed = false;
    int sent = 0;  // full requests sent
    std::string received;

    void start(uint16_t port) {
        fd = connect_loopback(port);
        ASSERT_GE(fd, 0) << name;
        send_text(first);
    }
    void send_text(const std::string& text) {
        if (text.empty() || closed) return;
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) closed = true;
        if (text == kGet) ++sent;
    }
    // Takes in what has come; an end of the stream or a reset is the close.
    void take_in() {
        char buf[4096];
        while (!closed) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
            } else {
                break;
            }
        }
    }
    int answers() const {
        int count = 0;
        for (size_t at = 0; (at = received.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++count;
        return count;
    }
};

TEST(MetricsHttpConnectionsTest, IdleAndTricklingPeersAreClosedByTheRequestDeadline) {
    // The server's limit is 10 s; the scraper outlives it by a few seconds.
    constexpr int kAtLeastSeconds = 12;
    constexpr int kAtMostSeconds = 40;
    const PeerCase cases[] = {
        {"idle", "", "", true},
        {"head trickled", "GET /metrics HTTP/1.1\r\nX-Slow: ", "a", true},
        {"body trickled", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n", "a", true},
        {"idle after an answer", kGet, "", true},
        {"asking every second", kGet, kGet, false},
    };
    std::vector<Peer> peers(std::begin(cases), std::end(cases));
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    for (Peer& peer : peers) ASSERT_NO_FATAL_FAILURE(peer.start(server.port()));
    auto pending = [&] {
        return std::any_of(peers.begin(), peers.end(),
                           [](const Peer& p) { return p.closed_by_server && !p.closed; });
    };
    int seconds = 0;
    while ((seconds < kAtLeastSeconds || pending()) && seconds < kAtMostSeconds) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ++seconds;
        for (Peer& peer : peers) {
            peer.take_in();
            peer.send_text(peer.each_second);
        }
    }
    for (Peer& peer : peers) {
        peer.take_in();
        EXPECT_EQ(peer.closed, peer.closed_by_server) << peer.name << " after " << seconds << " s";
        ::close(peer.fd);
    }
    EXPECT_EQ(peers[2].answers(), 1) << "the body's request is answered before its body is taken";
    EXPECT_EQ(peers[3].answers(), 1);
    // Each request of the scraper is answered before the next goes out.
    EXPECT_GE(peers[4].answers(), peers[4].sent - 1);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace ZelFileSystem::Admin
