// The awaiter's two forms: a keltan thread on a semaphore, a plain OS thread
// on a promise.

#include "keltan/thread/awaiter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "keltan/init.h"
#include "keltan/thread/thread.h"

namespace keltan {
namespace {

// Gives the test's OS thread a keltan runtime; the OsThreadAwaiterTest cases go without one.
class KeltanAwaiterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0); }
    void TearDown() override { EXPECT_EQ(fini(), 0); }
};

// Waits on a keltan thread and records the outcome. That thread writes through this object, so a
// test must join before the object goes.
struct Suspender {
    Awaiter<AutoContext> awaiter;
    // Neither 0 nor -1, so a result that was never written cannot pass.
    int result = 1;
    int err = 0;
    bool returned = false;
    thread* th = nullptr;

    void start() {
        th = thread_create(
            [](void* arg) -> void* {
                auto* self = static_cast<Suspender*>(arg);
                self->result = self->awaiter.suspend();
                // Copied at once, before another call can change it.
                self->err = errno;
                self->returned = true;
                return nullptr;
            },
            this);
        thread_enable_join(th);
        thread_yield();  // lets it start waiting
    }
    void join() { thread_join(reinterpret_cast<join_handle*>(th)); }
};

TEST_F(KeltanAwaiterTest, OtherInterruptsAreIgnoredUntilResume) {
    Suspender s;
    s.start();
    thread_interrupt(s.th, EINTR);
    // Gives the woken thread a turn, in which it must go back to waiting.
    thread_yield();
    EXPECT_FALSE(s.returned);
    std::thread([&] { s.awaiter.resume(); }).join();  // from another OS thread
    s.join();
    EXPECT_EQ(s.result, 0);
}

TEST_F(KeltanAwaiterTest, ShutdownAndDeadlineEndTheWait) {
    Suspender s;
    s.start();
    // Unlike EINTR above, this error ends the wait.
    thread_interrupt(s.th, ESHUTDOWN);
    s.join();
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.err, ESHUTDOWN);

    Awaiter<AutoContext> awaiter;
    EXPECT_EQ(awaiter.suspend(Timeout(2000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(OsThreadAwaiterTest, FiniteDeadlineTimesOut) {
    // With no current keltan thread, AutoContext must use the OS thread form.
    ASSERT_EQ(CURRENT, nullptr);
    Awaiter<AutoContext> awaiter;
    EXPECT_EQ(awaiter.suspend(Timeout(2000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(OsThreadAwaiterTest, ResumeFromAnotherThreadEndsTheWait) {
    Awaiter<StdContext> awaiter;
    std::thread waker([&] { awaiter.resume(); });
    // The resume may come first; the promise keeps it, so the wait ends either way.
    EXPECT_EQ(awaiter.suspend(), 0);
    waker.join();
}

}  // namespace
}  // namespace keltan
