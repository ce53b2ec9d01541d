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

// Ends a child that is still running, with everything it started in its
// process group, and reaps it; false when reaping fails.
bool stop_and_reap(pid_t pid) {
    kill(-pid, SIGTERM);
    usleep(kPollIntervalUs);
    kill(-pid, SIGKILL);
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

// Closes every descriptor from 3 up but `keep`.
void close_all_but(int keep, unsigned fd_limit) {
    const auto k = static_cast<unsigned>(keep);
    if ((k <= 3 || close_range(3, k - 1, 0) == 0) && close_range(k + 1, ~0u, 0) == 0) return;
    for (unsigned fd = 3; fd < fd_limit; ++fd) {
        if (fd != k) close(static_cast<int>(fd));
    }
}

// In the forked child: a process group of its own, so that a time-out ends
// whatever the program starts too; the signal mask and dispositions a
// program expects, not the mount's (its threads block every signal, and
// libfuse ignores SIGPIPE); standard output and error to the pipes, no other
// descriptor of the mount (FUSE device, sockets, log file, status pipe) left
// open, then the program. A failed start is told through `report_fd`, which
// the program's start closes. Only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* args, int out_fd, int err_fd, int report_fd, unsigned fd_limit) {
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(out_fd, 1) >= 0 && dup2(err_fd, 2) >= 0) {
        close_all_but(report_fd, fd_limit);
        execv(args[0], args);
    }
    const int err = errno;
    while (write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(err);
}

// The errno of a start that failed in the child, 0 when the program ran.
int start_error(int report_fd) {
    int err = 0;
    return read(report_fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err) ? err : 0;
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
                     size_t max_output, int timeout_s, ProcessEnd* end) {
    if (argv.empty()) return -EINVAL;
    out.clear();
    err.clear();
    ProcessEnd ignored;
    ProcessEnd& how = end ? *end : ignored;
    how = {};
    // Everything the child needs is prepared before fork.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const unsigned fd_limit = descriptor_limit();

    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) == 0) continue;
        how.start_errno = errno;
        for (int j = 0; j < i; ++j) {
            close(pipes[j][0]);
            close(pipes[j][1]);
        }
        return -1;
    }
    auto& [out_pipe, err_pipe, report_pipe] = pipes;
    const pid_t pid = fork();
    if (pid < 0) {
        how.start_errno = errno;
        for (auto& p : pipes) {
            close(p[0]);
            close(p[1]);
        }
        return -1;
    }
    if (pid == 0) exec_child(args.data(), out_pipe[1], err_pipe[1], report_pipe[1], fd_limit);
    // Also here, so that the group exists before a time-out may end it.
    setpgid(pid, pid);

    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&out, &err};
    set_nonblocking(fds[0]);
    set_nonblocking(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = [&] { return timeout_s > 0 && seconds_since(start) >= timeout_s; };
    const auto give_up = [&](int code) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        close(report_pipe[0]);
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
        if (done < 0 && errno != EINTR) {
            close(report_pipe[0]);
            return -1;
        }
        if (done == 0 && timed_out()) return give_up(-ETIMEDOUT);
        if (done == 0) usleep(kPollIntervalUs);
    }
    // The child has ended: the report is complete or there is none.
    how.start_errno = start_error(report_pipe[0]);
    close(report_pipe[0]);
    if (WIFSIGNALED(status)) how.signal = WTERMSIG(status);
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
