// The zelsim fixture leaves no emulator behind when the test process that
// started it dies without running its destructor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process_end.h"
#include "tests/support/zelsim.h"

namespace {

// Crosses the pipe as raw bytes, so the directory sits in a fixed array rather than a string,
// whose pointer would mean nothing in the other process.
struct Started {
    pid_t pid;
    char dir[256];
};

TEST(ZelsimFixture, EmulatorDiesWithAKilledTestProcess) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        close(pipe_fds[0]);
        auto* zelsim = new zelfs::testing::Zelsim({"--anonymous"});
        Started started{zelsim->started() ? zelsim->pid() : 0, {}};
        // Copies at most 255 characters, so the zeroed last byte still ends the string.
        zelsim->dir().copy(started.dir, sizeof(started.dir) - 1);
        if (write(pipe_fds[1], &started, sizeof(started)) != sizeof(started)) _exit(1);
        raise(SIGKILL);
    }
    // With this end left open, the read below would never see end of file if the child died before
    // writing.
    close(pipe_fds[1]);
    Started started{};
    const ssize_t n = read(pipe_fds[0], &started, sizeof(started));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(test_process, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(started)));
    const pid_t zelsim_pid = started.pid;
    ASSERT_GT(zelsim_pid, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    const bool gone = zelfs::testing::wait_until([&] { return zelfs::testing::process_ended(zelsim_pid); });
    EXPECT_TRUE(gone);
    if (!gone) kill(zelsim_pid, SIGKILL);
    // SIGKILL left no destructor to remove this directory, so the parent does it.
    std::filesystem::remove_all(started.dir);
}

}  // namespace
