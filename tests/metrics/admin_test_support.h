#pragma once
// The admin socket server on an OS thread of its own with its own runtime, a
// plain blocking peer that speaks raw bytes to it, and a forked child that
// runs client code with its standard streams captured.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "metrics/uds_server.h"

namespace ZelFileSystem::Admin::testing {

struct Call {
    std::string command;
    std::string argument;
    bool argument_ends_in_nul;
};

class AdminServer {
public:
    using Reply = std::function<std::string(std::string_view, std::string_view)>;

    explicit AdminServer(std::string path, Reply reply = echo_reply)
        : path_(std::move(path)), reply_(std::move(reply)), thread_([this] { run(); }) {
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~AdminServer() { stop(); }

    // "command|argument".
    static std::string echo_reply(std::string_view command, std::string_view argument) {
        return std::string(command) + "|" + std::string(argument);
    }

    bool created() const { return created_; }
    bool stopping() const { return stop_; }
    // Whether a callback was still running when destroy_uds_server returned.
    bool called_after_destroy() const { return called_after_destroy_; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void run() {
        EXPECT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
        keltan::net::ISocketServer* server =
            create_uds_server(path_, [this](std::string_view command, std::string_view argument) {
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back({std::string(command), std::string(argument), argument.data()[argument.size()] == '\0'});
                }
                std::string reply = reply_(command, argument);
                if (destroyed_) called_after_destroy_ = true;
                return reply;
            });
        created_ = server != nullptr;
        if (server) {
            EXPECT_EQ(server->start_loop(false), 0);
        }
        ready_ = true;
        while (!stop_) keltan::thread_usleep(1000);
        destroy_uds_server(server);
        destroyed_ = true;
        if (server) ::unlink(path_.c_str());
        keltan::fini();
    }

    std::string path_;
    Reply reply_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::atomic<bool> created_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> called_after_destroy_{false};
    std::thread thread_;
};

inline sockaddr_un uds_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A listening socket file at `path` served by nobody but the caller.
inline int listen_raw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = uds_address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(fd, 4) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking UNIX-domain connection; -1 when it cannot be made.
inline int connect_raw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = uds_address(path);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or the receive times out).
inline std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) got.append(buf, n);
    return got;
}

// Sends `bytes`, ends the sending side and returns all that came back.
inline std::string exchange_raw(const std::string& path, const std::string& bytes) {
    int fd = connect_raw(path);
    if (fd < 0) return "<no connection>";
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
}

// The ten header bytes of a frame of `length` bytes.
inline std::string frame_header(size_t length) {
    std::string header = std::to_string(length);
    header.resize(10, '\0');
    return header;
}

inline std::string frame(const std::string& payload) {
    return frame_header(payload.size()) + payload;
}

struct ChildResult {
    int status = -1;  // exit status; -1 when a signal ended it
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
    if (fd >= 0) ::close(fd);
    return text;
}

// Runs `body` in a forked child on a runtime of its own, with standard output
// and error captured, and waits for it to end.
inline ChildResult run_in_child(const std::function<int()>& body) {
    char out_path[] = "/tmp/zelfs_stats_out.XXXXXX";
    char err_path[] = "/tmp/zelfs_stats_err.XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // A client process holds none of the server's sockets.
        close_range(3, ~0u, 0);
        // As the `stats` command does, keep the runtime's lines out of its output.
        default_logger.level = ALOG_FATAL;
        int rc = 100;
        if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) == 0) {
            rc = body();
            keltan::fini();
        }
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    ChildResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_path);
    ::unlink(err_path);
    return result;
}

}  // namespace ZelFileSystem::Admin::testing
