#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <csignal>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "src/common/utils.h"
#include "tests/support/process_end.h"

namespace {

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// For children that must end on their own (or by the cap): a time-out no
// machine reaches, so that a slow run never ends them first.
constexpr int kNoTimeOut = 3600;

TEST(RunProcessSafe, ExitStatusAndBothStreams) {
    std::string out, err;
    EXPECT_EQ(run_process_safe(sh("echo out; echo err >&2; exit 3"), out, err, 1 << 20, kNoTimeOut), 3);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
}

TEST(RunProcessSafe, Failures) {
    const std::string not_executable = "/tmp/zelfs-not-executable-" + std::to_string(getpid());
    close(open(not_executable.c_str(), O_CREAT | O_WRONLY, 0644));
    const struct {
        std::vector<std::string> argv;
        int timeout_s;
        int result;
        ProcessEnd end;
    } cases[] = {
        // The child's status is the errno of execv, and the start error tells it.
        {{"/no/such/program"}, kNoTimeOut, ENOENT, {ENOENT, 0}},
        {{"relative-name"}, kNoTimeOut, ENOENT, {ENOENT, 0}},  // no PATH search
        {{not_executable}, kNoTimeOut, EACCES, {EACCES, 0}},
        // A program's own status 2 is no start error.
        {sh("exit 2"), kNoTimeOut, 2, {0, 0}},
        {sh("kill -9 $$"), kNoTimeOut, -1, {0, SIGKILL}},  // not a normal exit
        {{"/bin/sleep", "30"}, 1, -ETIMEDOUT, {0, 0}},
        // Streams closed, but the child runs on: the final wait is bounded too.
        {sh("exec >&- 2>&-; exec sleep 30"), 1, -ETIMEDOUT, {0, 0}},
    };
    for (const auto& c : cases) {
        std::string out = "stale", err = "stale";
        ProcessEnd end{-1, -1};
        EXPECT_EQ(run_process_safe(c.argv, out, err, 1 << 20, c.timeout_s, &end), c.result) << c.argv.back();
        EXPECT_EQ(out, "");
        EXPECT_EQ(end.start_errno, c.end.start_errno) << c.argv.back();
        EXPECT_EQ(end.signal, c.end.signal) << c.argv.back();
    }
    unlink(not_executable.c_str());
}

// The program starts as it would from a shell, not with the caller's threads'
// full mask or the SIGPIPE that libfuse ignores: its own children then end on
// SIGTERM.
TEST(RunProcessSafe, TheProgramStartsWithNoSignalBlockedOrIgnored) {
    sigset_t all, old;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &old), 0);
    struct sigaction ignore {}, old_pipe {}, old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGUSR1, &ignore, &old_usr1);
    std::string out, err;
    const int r = run_process_safe({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, out, err, 4096, kNoTimeOut);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// What the program started in the background holds its output open: at the
// time-out they end with it, none is left behind.
TEST(RunProcessSafe, ATimeOutEndsEverythingTheProgramStarted) {
    const std::string pids = "/tmp/zelfs-started-" + std::to_string(getpid());
    std::string out, err;
    EXPECT_EQ(run_process_safe(sh("sleep 1000 & echo $! > " + pids + "; sleep 1000 & echo $! >> " + pids +
                                  "; exec sleep 1000"),
                               out, err, 4096, 1),
              -ETIMEDOUT);
    std::ifstream in(pids);
    int count = 0;
    for (pid_t pid; in >> pid; ++count) {
        EXPECT_TRUE(zelfs::testing::wait_until([&] { return zelfs::testing::process_ended(pid); }, 30)) << pid;
        kill(pid, SIGKILL);
    }
    EXPECT_EQ(count, 2);
    unlink(pids.c_str());
}

TEST(RunProcessSafe, EmptyArgvLeavesTheStringsAlone) {
    std::string out = "o", err = "e";
    EXPECT_EQ(run_process_safe({}, out, err, 10, 10), -EINVAL);
    EXPECT_EQ(out, "o");
    EXPECT_EQ(err, "e");
}

TEST(RunProcessSafe, OutputPastTheCapStopsTheChild) {
    constexpr size_t kCap = 1 << 20;
    std::string out, err;
    EXPECT_EQ(run_process_safe(sh("head -c 2097152 /dev/zero; sleep 30"), out, err, kCap, kNoTimeOut), -ENOMEM);
    EXPECT_GT(out.size(), kCap);
    EXPECT_LE(out.size(), kCap + 4096);
    EXPECT_EQ(run_process_safe(sh("head -c 2000 /dev/zero >&2"), out, err, 1000, kNoTimeOut), -ENOMEM);
    EXPECT_LE(err.size(), 1000u + 4096);
}

// The child sees standard input and nothing of the caller's other descriptors.
TEST(RunProcessSafe, OnlyTheStandardStreamsAreInherited) {
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    const struct {
        int fd;
        const char* state;
    } cases[] = {{0, "open\n"}, {1, "open\n"}, {2, "open\n"}, {leaked, "closed\n"}};
    for (const auto& c : cases) {
        const std::string fd = std::to_string(c.fd);
        std::string out, err;
        EXPECT_EQ(run_process_safe(sh("[ -e /proc/self/fd/" + fd + " ] && echo open || echo closed"), out,
                                   err, 4096, kNoTimeOut),
                  0);
        EXPECT_EQ(out, c.state) << "fd " << fd;
    }
    close(leaked);
}

TEST(SplitCommandTokens, WordsAndRefusals) {
    const struct {
        const char* command;
        int result;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/creds --profile 'a b' \"c d\" e\\ f",
         0,
         {"/usr/bin/creds", "--profile", "a b", "c d", "e f"}},
        {"", 0, {}},
        {"echo $(id)", -WRDE_CMDSUB, {}},
        {"echo `id`", -WRDE_CMDSUB, {}},
        {"echo $ZELFS_SURELY_UNDEFINED_VARIABLE", -WRDE_BADVAL, {}},
        {"a | b", -WRDE_BADCHAR, {}},
        {"'unterminated", -WRDE_SYNTAX, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out = {"stale"};
        EXPECT_EQ(split_command_tokens(c.command, out), c.result) << c.command;
        EXPECT_EQ(out, c.words) << c.command;
    }
}

TEST(FileDescriptors, IsValidFd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_TRUE(is_valid_fd(p[0]));  // input waiting
    close(p[0]);
    EXPECT_TRUE(fcntl(p[1], F_GETFD) >= 0);
    EXPECT_FALSE(is_valid_fd(p[1]));  // a write end without reader reports POLLERR
    close(p[1]);
    EXPECT_FALSE(is_valid_fd(p[1]));
    EXPECT_FALSE(is_valid_fd(-1));
}

TEST(FileDescriptors, SetNonblocking) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(set_nonblocking(p[0]), 0);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(set_nonblocking(p[0]), -1);
}

// daemonize runs in a forked test child, whose exit status is what the user
// who started the mount would see; `on_status` reports through a pipe and
// chooses that status: 3 for any failure.
struct DaemonRun {
    int exit_status = -1;
    int reported = -1000;  // the byte handed to on_status, as a signed char
    std::string detail;    // the line handed with it
};

template <class Child>
DaemonRun run_daemonized(Child child_behaviour) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        close(report[0]);
        int status_pipe[2];
        if (pipe(status_pipe) < 0) _exit(100);
        const int rc = daemonize(0, status_pipe[0], status_pipe[1], [&](char status, const std::string& detail) {
            (void)!write(report[1], &status, 1);
            (void)!write(report[1], detail.data(), detail.size());
            return status == 0 ? 0 : 3;
        });
        if (rc != 0) _exit(101);
        close(status_pipe[0]);
        child_behaviour(status_pipe[1]);
        _exit(0);
    }
    close(report[1]);
    DaemonRun run;
    int status;
    EXPECT_EQ(waitpid(starter, &status, 0), starter);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    signed char byte;
    if (read(report[0], &byte, 1) == 1) run.reported = byte;
    char text[256];
    for (ssize_t n; (n = read(report[0], text, sizeof(text))) > 0;) run.detail.append(text, n);
    close(report[0]);
    return run;
}

TEST(Daemonize, TheStarterReportsTheChildsStatusAndExitsAsItsCallbackChooses) {
    const DaemonRun ok = run_daemonized([](int fd) {
        // The daemon leads its own session, in "/", with /dev/null as standard
        // streams.
        char cwd[2] = {};
        struct stat in, null;
        const bool detached = getsid(0) == getpid() && getcwd(cwd, sizeof(cwd)) && cwd[0] == '/' &&
                              fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 &&
                              in.st_rdev == null.st_rdev;
        const char zero = 0;
        if (detached) (void)!write(fd, &zero, 1);
    });
    EXPECT_EQ(ok.exit_status, 0);
    EXPECT_EQ(ok.reported, 0);

    EXPECT_EQ(ok.detail, "");

    // A failure carries the line that says why; what follows it is not read.
    const DaemonRun failed = run_daemonized([](int fd) {
        const char code = static_cast<char>(-EINVAL);
        (void)!write(fd, &code, 1);
        (void)!write(fd, "bucket b not found\nmore", 24);
    });
    EXPECT_EQ(failed.exit_status, 3);
    EXPECT_EQ(failed.reported, -EINVAL);
    EXPECT_EQ(failed.detail, "bucket b not found");

    const DaemonRun silent = run_daemonized([](int fd) {
        const char code = 1;
        (void)!write(fd, &code, 1);
    });
    EXPECT_EQ(silent.exit_status, 3);
    EXPECT_EQ(silent.detail, "");
}

TEST(Daemonize, AChildThatDiesSilentlyIsAFailure) {
    const DaemonRun killed = run_daemonized([](int) { raise(SIGKILL); });
    EXPECT_EQ(killed.exit_status, 3);
    EXPECT_EQ(killed.reported, kDaemonChildLost);
}

TEST(Daemonize, ForegroundOnlyMovesToTheRoot) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir("/tmp") < 0) _exit(1);
        const pid_t self = getpid();
        const int rc = daemonize(1, -1, -1, [](char, const std::string&) -> int { _exit(2); });
        char cwd[8] = {};
        const bool in_root = getcwd(cwd, sizeof(cwd)) && std::string(cwd) == "/";
        _exit(rc == 0 && in_root && getpid() == self ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
