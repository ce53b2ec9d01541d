/*
 * Checks that signals reach handlers as plain calls on a keltan thread instead of interrupting the
 * code that runs. Installing a handler blocks its signal for the calling OS thread, so a raised
 * signal stays pending until the signal loop picks it up; removing the handler unblocks it. Tests
 * raise a signal, sleep so that the loop gets the vCPU, and compare what the handlers wrote to the
 * shared globals. The fixture starts and stops the signal handling around each test, and tests
 * remove the handlers they raised signals for.
 */
#include "keltan/thread/signal.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "keltan/thread/reset_handle.h"
#include "tests/keltan/io/engine_fixture.h"
#include "tests/keltan/thread/vcpu_fixture.h"
#include "tests/support/sanitizer_limits.h"

namespace keltan::testing {
namespace {

bool blocked(int signum) {
    sigset_t mask;
    // With a null set the mask is only read and the first argument has no effect. The answer holds
    // for the calling OS thread alone.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signum);
}

// What the handlers saw; they run on the signal loop's thread.
std::vector<int> handled;
thread* handler_thread;

void record_and_sleep(int signum) {
    handler_thread = CURRENT;
    thread_usleep(Timeout(1000));  // handlers are ordinary keltan code
    // Added after the sleep, so await_handled() does not return while this handler is still
    // asleep.
    handled.push_back(signum);
}

void record_info(int signum, siginfo_t* info, void*) {
    // Packs both values into one int: signal 10 with code -6 is stored as 9994.
    handled.push_back(signum * 1000 + info->si_code);
}

// Sleeps until `n` signals were handled.
void await_handled(size_t n) {
    sleep_until([n] { return handled.size() >= n; });
}

class SignalTest : public ::testing::Test {
protected:
    SignalTest() {
        // The globals keep their contents from one test to the next.
        handled.clear();
        handler_thread = nullptr;
        EXPECT_EQ(sync_signal_init(), 0);
    }
    ~SignalTest() override { EXPECT_EQ(sync_signal_fini(), 0); }

    // As a member it is built before the constructor's body and destroyed after the destructor's,
    // so signal handling starts and stops while the vCPU and its engine exist.
    VcpuWithEngine vcpu_{EPOLL};
};

TEST_F(SignalTest, SignalNumberAboveMaximumIsRefused) {
    // sync_signal() also returns nullptr when there was no earlier handler, so only errno tells a
    // refusal apart.
    errno = 0;
    EXPECT_EQ(sync_signal(65, record_and_sleep), nullptr);
    EXPECT_EQ(errno, EINVAL);
    struct sigaction act {};
    act.sa_handler = record_and_sleep;
    EXPECT_EQ(sync_sigaction(65, &act, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SignalTest, OnlySignalsWithHandlerAreBlocked) {
    EXPECT_FALSE(blocked(SIGUSR1));
    EXPECT_EQ(sync_signal(SIGUSR1, record_and_sleep), nullptr);
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_FALSE(blocked(SIGUSR2));
    // A null handler uninstalls, and the call returns the handler that was set until then.
    EXPECT_EQ(sync_signal(SIGUSR1, nullptr), record_and_sleep);
    EXPECT_FALSE(blocked(SIGUSR1));
}

// A thread of its own that blocks every signal leaves the routed set alone:
// the next handler adds its signal to the caller's mask, and no more.
TEST_F(SignalTest, BlockingAllInAnotherThreadLeavesTheRoutedSignals) {
    bool other_blocked = false;
    std::thread other([&] {
        EXPECT_EQ(block_all_signal(), 0);
        other_blocked = blocked(SIGTERM);
    });
    // A signal mask belongs to one OS thread, so the other thread's full mask must show up neither
    // in this thread's mask nor in what the next sync_signal() blocks.
    other.join();
    EXPECT_TRUE(other_blocked);
    EXPECT_EQ(sync_signal(SIGUSR1, record_and_sleep), nullptr);
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_EQ(sync_signal(SIGUSR1, nullptr), record_and_sleep);
}

TEST_F(SignalTest, HandlerRunsOnItsOwnKeltanThreadAndMaySleep) {
    sync_signal(SIGUSR1, record_and_sleep);
    raise(SIGUSR1);
    await_handled(1);
    EXPECT_EQ(handled, std::vector<int>{SIGUSR1});
    EXPECT_NE(handler_thread, nullptr);
    EXPECT_NE(handler_thread, CURRENT);
    sync_signal(SIGUSR1, nullptr);
}

TEST_F(SignalTest, TwoPendingSignalsAreHandledOneAfterTheOther) {
    sync_signal(SIGUSR1, record_and_sleep);
    sync_signal(SIGUSR2, record_and_sleep);
    // Raised in reverse, but both are pending before this thread first sleeps, and the lower
    // signal number is delivered first.
    raise(SIGUSR2);
    raise(SIGUSR1);
    await_handled(2);
    EXPECT_EQ(handled, (std::vector<int>{SIGUSR1, SIGUSR2}));
    sync_signal(SIGUSR1, nullptr);
    sync_signal(SIGUSR2, nullptr);
}

TEST_F(SignalTest, SiginfoHandlerGetsTheRecord) {
    struct sigaction act {
    }, old{};
    act.sa_sigaction = record_info;
    act.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sync_sigaction(SIGUSR1, &act, nullptr), 0);
    // Installed a second time only to read back the first registration through old, which also
    // carries the SA_RESTART that was added to the requested flags.
    EXPECT_EQ(sync_sigaction(SIGUSR1, &act, &old), 0);
    EXPECT_EQ(old.sa_sigaction, record_info);
    EXPECT_EQ(old.sa_flags, SA_RESTART | SA_SIGINFO);
    raise(SIGUSR1);
    await_handled(1);
    EXPECT_EQ(handled, std::vector<int>{SIGUSR1 * 1000 + SI_TKILL});
    sync_signal(SIGUSR1, nullptr);
}

TEST_F(SignalTest, StopFromAnotherVcpuChangesNothing) {
    sync_signal(SIGUSR1, record_and_sleep);
    std::thread other([] {
        vcpu_init(0);
        // The call succeeds but must not stop the loop of the vCPU that started it, so the signal
        // raised afterwards is still handled.
        EXPECT_EQ(sync_signal_fini(), 0);
        vcpu_fini();
    });
    other.join();
    raise(SIGUSR1);
    await_handled(1);
    EXPECT_EQ(handled, std::vector<int>{SIGUSR1});
    sync_signal(SIGUSR1, nullptr);
}

TEST_F(SignalTest, ForkedChildStartsWithFreshDescriptorAndNoHandlers) {
    if (!zelfs::testing::FORKED_CHILD_CHECKABLE) GTEST_SKIP() << zelfs::testing::FORKED_CHILD_UNCHECKABLE;
    sync_signal(SIGUSR1, record_and_sleep);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Has to come first in the child: it drops the inherited handlers and opens a descriptor
        // of the child's own.
        reset_all_handle();
        // The second operand also installs the handler that the raise below depends on; its
        // nullptr shows that the parent's registration is gone.
        bool clean = !blocked(SIGUSR1) && sync_signal(SIGUSR1, record_and_sleep) == nullptr;
        // Installing one handler routes that signal only.
        clean = clean && blocked(SIGUSR1) && !blocked(SIGUSR2);
        // Signal handling works in the child over its own descriptor.
        raise(SIGUSR1);
        await_handled(1);
        // Leaves without running the test framework or the fixture's destructor in the child. The
        // exit status is its only report: 0 if every check held.
        _exit(clean && handled == std::vector<int>{SIGUSR1} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sync_signal(SIGUSR1, nullptr);
}

}  // namespace
}  // namespace keltan::testing
