#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <cerrno>
#include <chrono>

#include "src/common/utils.h"

namespace {

constexpr useconds_t kPollIntervalUs = 10'000;
constexpr size_t kReadChunk = 4096;

// How long the starting process waits for the words that follow a failure
// status; a descendant of the daemon that kept the pipe open must not hold it.
constexpr int kStatusDetailWaitMs = 5000;

// The line that follows the status byte, without its newline: what the
// daemon had to say about its failure. Empty when it said nothing in time.
std::string read_status_detail(int fd) {
    std::string detail;
    char c;
    while (detail.size() < kReadChunk) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, kStatusDetailWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n') break;
        detail.push_back(c);
    }
    return detail;
}

// Ends a child that is still running and reaps it; false when reaping fails.
bool stop_and_reap(pid_t pid) {
    kill(pid, SIGTERM);
    usleep(kPollIntervalUs);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Whole seconds since `start` on the monotonic clock.
int64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// The highest descriptor number the process may hold, read before forking
// because the child may only call async-signal-safe functions.
unsigned descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 20)
        return 1u << 20;
    return static_cast<unsigned>(limit.rlim_cur);
}

// In the forked child: standard output and error to the pipes, no other
// descriptor of the mount (FUSE device, sockets, log file, status pipe) left
// open, then the program. Only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* args, int out_fd, int err_fd, unsigned fd_limit) {
    if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(errno);
    if (close_range(3, ~0u, 0) < 0) {
        for (unsigned fd = 3; fd < fd_limit; ++fd) close(static_cast<int>(fd));
    }
    execv(args[0], args);
    _exit(errno);
}

}  // namespace

int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int split_command_tokens(const std::string& command, std::vector<std::string>& out) {
    out.clear();
    wordexp_t words{};
    const int rc = wordexp(command.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF);
    if (rc != 0) {
        // WRDE_NOSPACE may leave a partial expansion behind.
        if (rc == WRDE_NOSPACE) wordfree(&words);
        return -rc;
    }
    for (size_t i = 0; i < words.we_wordc; ++i) out.emplace_back(words.we_wordv[i]);
    wordfree(&words);
    return 0;
}

int run_process_safe(const std::vector<std::string>& argv, std::string& out, std::string& err,
                     size_t max_output, int timeout_s) {
    if (argv.empty()) return -EINVAL;
    out.clear();
    err.clear();
    // Everything the child needs is prepared before fork.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const unsigned fd_limit = descriptor_limit();

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0) return -1;
    if (pipe2(err_pipe, O_CLOEXEC) < 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return -1;
    }
    if (pid == 0) exec_child(args.data(), out_pipe[1], err_pipe[1], fd_limit);

    close(out_pipe[1]);
    close(err_pipe[1]);
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&out, &err};
    set_nonblocking(fds[0]);
    set_nonblocking(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = [&] { return timeout_s > 0 && seconds_since(start) >= timeout_s; };
    const auto give_up = [&](int code) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        return stop_and_reap(pid) ? code : -1;
    };

    while (fds[0] >= 0 || fds[1] >= 0) {
        if (timed_out()) return give_up(-ETIMEDOUT);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            char buf[kReadChunk];
            const ssize_t n = read(fds[i], buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                if (sinks[i]->size() > max_output) return give_up(-ENOMEM);
            } else if (n == 0 || errno != EAGAIN) {
                close_fd(fds[i]);
            }
        }
        usleep(kPollIntervalUs);
    }

    // A child that closed its streams but runs on is bounded by the same
    // time-out.
    int status;
    for (;;) {
        const int options = timeout_s > 0 ? WNOHANG : 0;
        const pid_t done = waitpid(pid, &status, options);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (done == 0) {
            if (timed_out()) return stop_and_reap(pid) ? -ETIMEDOUT : -1;
            usleep(kPollIntervalUs);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int daemonize(int foreground, int status_fd, int status_write_fd,
              const std::function<int(char, const std::string&)>& on_status) {
    if (foreground) {
        if (chdir("/") < 0) return -1;
        return 0;
    }
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        // Only the child may hold the write end, so that its death ends the read.
        close(status_write_fd);
        char status;
        ssize_t n;
        while ((n = read(status_fd, &status, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) status = kDaemonChildLost;
        _exit(on_status(status, status != 0 ? read_status_detail(status_fd) : std::string()));
    }
    if (setsid() < 0) return -1;
    if (chdir("/") < 0) return -1;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) close(null_fd);
    }
    return 0;
}

bool is_valid_fd(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return true;
    return (p.revents & POLLERR) == 0;
}
