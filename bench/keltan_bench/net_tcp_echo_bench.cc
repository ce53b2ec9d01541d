// 64 TCP connections over loopback, each bouncing 64-byte messages: the
// client side and the server side each run on one OS thread. The keltan case
// uses the socket client and server (a runtime thread per connection on each
// side, waiting in the vCPU's engine); the anchor is a plain epoll loop on
// each side over the same number of non-blocking sockets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/io/epoll.h"
#include "keltan/io/epoll_ng.h"
#include "keltan/net/et_socket.h"
#include "keltan/net/socket.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

// Each case keeps 64 connections open across iterations, and an iteration ends when each has made
// 500 round trips, 32000 in all. A connection has one message in flight at a time: the client
// sends, waits for the echo and sends again. In the keltan cases KeltanServer answers with echo
// while the benchmark thread's side runs bounce on its streams, and Flavour picks engine and
// socket kind for both. EpollServer and BM_TcpEcho_epoll do the same with one loop each. The
// server object is declared first, so it is destroyed last, after the client's sockets are closed.
constexpr int kConnections = 64;
constexpr size_t kMessage = 64;
constexpr int kRoundsPerConnection = 500;  // per benchmark iteration

using keltan::net::EndPoint;
using keltan::net::IPAddr;
using keltan::net::ISocketStream;

// --- keltan ----------------------------------------------------------------

int echo(void*, ISocketStream* s) {
    char buf[kMessage];
    for (;;) {
        const ssize_t n = s->recv(buf, sizeof(buf));
        // Sends back whatever arrived, which may be less than a message. A close by the peer (0),
        // an error or a short write ends the connection's handler.
        if (n <= 0 || s->write(buf, n) != n) return 0;
    }
}

// How one side of the keltan case is set up.
struct Flavour {
    // A factory, not an engine, because client and server each create one for their own vCPU.
    keltan::MasterEventEngine* (*new_engine)();
    bool edge_triggered;
};

void start_runtime(Flavour f) {
    // CURRENT->vcpu is used on the next line, so the vCPU must come first. Both the server's OS
    // thread and the benchmark's run this, each for itself.
    keltan::vcpu_init(0);
    keltan::CURRENT->vcpu->master_engine = f.new_engine();
    if (f.edge_triggered) et_poller_init();
}

void stop_runtime(Flavour f) {
    if (f.edge_triggered) {
        // Connection threads learn of their peers' close through the poller,
        // and the poller's own thread must be gone before wait_all.
        keltan::thread_usleep(100'000);
        et_poller_fini();
    }
    // Waits for the remaining keltan threads while the engine they wait in is still installed.
    keltan::wait_all();
    keltan::reset_master_event_engine_default();
    keltan::vcpu_fini();
}

// The echo server on an OS thread of its own.
class KeltanServer {
public:
    // Returns only once run has published the port, with 0 meaning not yet, so port() is valid
    // from then on.
    explicit KeltanServer(Flavour f) : os_thread_([this, f] { run(f); }) {
        while (port_ == 0) std::this_thread::yield();
    }
    ~KeltanServer() {
        // run looks at this about every 10 ms, then drops the server and stops its runtime before
        // the join returns.
        stop_ = true;
        os_thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    void run(Flavour f) {
        start_runtime(f);
        {
            std::unique_ptr<keltan::net::ISocketServer> server(f.edge_triggered
                                                                   ? keltan::net::new_et_tcp_socket_server()
                                                                   : keltan::net::new_tcp_socket_server());
            // Port 0 lets the kernel choose; getsockname below reads the choice back.
            server->bind(EndPoint(IPAddr("127.0.0.1"), 0));
            server->listen();
            server->set_handler({nullptr, &echo});
            server->start_loop();
            EndPoint ep;
            server->getsockname(ep);
            port_ = ep.port;
            while (!stop_) keltan::thread_usleep(10'000);
        }
        stop_runtime(f);
    }

    std::atomic<uint16_t> port_{0};
    std::atomic<bool> stop_{false};
    // Declared last, so the two atomics that run uses are initialised before the thread starts.
    std::thread os_thread_;
};

void* bounce(void* arg) {
    auto* s = static_cast<ISocketStream*>(arg);
    char buf[kMessage] = {};
    for (int i = 0; i < kRoundsPerConnection; ++i) {
        if (s->write(buf, kMessage) != kMessage || s->read(buf, kMessage) != kMessage) std::abort();
    }
    return nullptr;
}

void tcp_echo_keltan(benchmark::State& state, Flavour f) {
    default_logger.level = ALOG_WARN;
    KeltanServer server(f);
    start_runtime(f);
    {
        std::unique_ptr<keltan::net::ISocketClient> client(f.edge_triggered
                                                               ? keltan::net::new_et_tcp_socket_client()
                                                               : keltan::net::new_tcp_socket_client());
        // Connected once, outside the timed loop, and declared after client so that they are
        // closed before it is destroyed.
        std::vector<std::unique_ptr<ISocketStream>> streams;
        for (int i = 0; i < kConnections; ++i) {
            streams.emplace_back(client->connect(EndPoint(IPAddr("127.0.0.1"), server.port())));
            if (!streams.back()) std::abort();
        }
        for (auto _ : state) {
            std::vector<keltan::join_handle*> threads;
            for (auto& s : streams)
                threads.push_back(
                    keltan::thread_enable_join(keltan::thread_create(bounce, s.get(), 64 << 10)));
            for (auto* jh : threads) keltan::thread_join(jh);
        }
    }
    stop_runtime(f);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kConnections * kRoundsPerConnection,
                           benchmark::Counter::kIsRate);
}

void BM_TcpEcho_keltan(benchmark::State& state) {
    tcp_echo_keltan(state, {keltan::new_epoll_master_engine, false});
}
// Real time, because the server's half of the work runs on another OS thread, whose CPU time would
// not be counted.
BENCHMARK(BM_TcpEcho_keltan)->UseRealTime();

void BM_TcpEcho_keltan_epoll_ng(benchmark::State& state) {
    tcp_echo_keltan(state, {keltan::new_epoll_ng_master_engine, false});
}
BENCHMARK(BM_TcpEcho_keltan_epoll_ng)->UseRealTime();

// The same over the edge-triggered sockets, registered once per connection.
void BM_TcpEcho_keltan_et(benchmark::State& state) {
    tcp_echo_keltan(state, {keltan::new_epoll_master_engine, true});
}
BENCHMARK(BM_TcpEcho_keltan_et)->UseRealTime();

// --- plain epoll -------------------------------------------------------------

void watch(int epfd, int fd) {
    epoll_event ev{};
    // Level-triggered, as EPOLLET is not set: a socket with bytes left unread is reported again,
    // so one read per event is enough.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

// The echo server: accepts on a blocking listener, then one level-triggered
// epoll loop echoes every readable socket until `stop`.
class EpollServer {
public:
    EpollServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 1024) != 0)
            std::abort();
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket listens and port_ is set. Connections made before the
        // thread accepts wait in the backlog.
        os_thread_ = std::thread([this] { run(); });
    }
    ~EpollServer() {
        stop_ = true;
        os_thread_.join();
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        const int epfd = epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> fds;
        // Blocks until all 64 clients have connected; stop_ is looked at only afterwards, so a
        // user of this class must make that many connections before destroying it.
        for (int i = 0; i < kConnections; ++i) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            int on = 1;
            // Stops Nagle's algorithm from holding back these small messages.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            watch(epfd, fd);
            fds.push_back(fd);
        }
        epoll_event events[kConnections];
        char buf[kMessage];
        while (!stop_) {
            // The 10 ms timeout lets the loop notice stop_ when no traffic arrives.
            const int n = epoll_wait(epfd, events, kConnections, 10);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                const ssize_t got = ::read(fd, buf, sizeof(buf));
                if (got > 0 && ::send(fd, buf, got, MSG_NOSIGNAL) != got) std::abort();
            }
        }
        for (int fd : fds) ::close(fd);
        ::close(epfd);
    }

    int listen_fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread os_thread_;
};

void BM_TcpEcho_epoll(benchmark::State& state) {
    EpollServer server;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        // Set after connect, which on a non-blocking socket could return before the connection is
        // made.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        watch(epfd, fd);
        fds.push_back(fd);
    }
    char buf[kMessage] = {};
    epoll_event events[kConnections];
    // Indexed by descriptor number, so client descriptors must stay below 1024.
    std::vector<int> rounds(1024);
    for (auto _ : state) {
        for (int fd : fds) {
            rounds[fd] = 0;
            if (::send(fd, buf, kMessage, MSG_NOSIGNAL) != kMessage) std::abort();
        }
        int active = kConnections;
        while (active > 0) {
            const int n = epoll_wait(epfd, events, kConnections, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (::read(fd, buf, kMessage) != kMessage) std::abort();
                // The last echo is not answered, which leaves every socket empty for the next
                // iteration: one send before the loop and 499 here make 500.
                if (++rounds[fd] == kRoundsPerConnection) {
                    --active;
                } else if (::send(fd, buf, kMessage, MSG_NOSIGNAL) != kMessage) {
                    std::abort();
                }
            }
        }
    }
    for (int fd : fds) ::close(fd);
    ::close(epfd);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kConnections * kRoundsPerConnection,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TcpEcho_epoll)->UseRealTime();

}  // namespace
