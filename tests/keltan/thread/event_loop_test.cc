/*
 * Drives an event loop through callbacks that the tests supply, on the calling thread with run()
 * or on a thread of its own with async_run(). A wait result of 1 leads to the handler, 0 to
 * another wait, and -1 ends the loop. Stopping or deleting a loop interrupts a wait in progress.
 * The counters need no locks, since the threads take turns on one vCPU.
 */
#include "keltan/thread/event_loop.h"

#include <cerrno>

#include "tests/keltan/io/engine_fixture.h"

namespace keltan::testing {
namespace {

// A loop whose wait sleeps on a pipe in the master engine and whose handler
// drains it, with counters of what happened.
struct PipeLoop {
    Pipe pipe;
    int waits = 0;
    int events = 0;
    int last_wait_errno = 0;
    int wait_limit = -1;  // the wait ends the loop after this many waits

    static int wait(void* obj, EventLoop*) {
        auto* self = static_cast<PipeLoop*>(obj);
        // Checked before counting: with a limit of 3 the fourth call ends the loop and waits stays
        // 3.
        if (self->wait_limit >= 0 && self->waits >= self->wait_limit) return -1;
        ++self->waits;
        if (CURRENT->vcpu->master_engine->wait_for_fd(self->pipe.r, EVENT_READ, Timeout::never()) == 0)
            return 1;
        self->last_wait_errno = errno;
        return -1;
    }
    static int handle(void* obj, EventLoop*) {
        auto* self = static_cast<PipeLoop*>(obj);
        // Left in the pipe, the data would make the next wait return at once.
        self->pipe.take();
        ++self->events;
        return 0;
    }
    // The loop keeps a pointer to this object, which must outlive it.
    EventLoop* make() { return new_event_loop({this, &wait}, {this, &handle}); }
};

class EventLoopTest : public ::testing::Test {
protected:
    VcpuWithEngine vcpu_{EPOLL};
};

TEST_F(EventLoopTest, StopOfLoopNeverStartedReturnsAtOnce) {
    PipeLoop pl;
    EventLoop* loop = pl.make();
    loop->stop();
    delete loop;
    EXPECT_EQ(pl.waits, 0);
}

TEST_F(EventLoopTest, AsyncLoopHandlesEventsUntilStopped) {
    PipeLoop pl;
    EventLoop* loop = pl.make();
    loop->async_run();
    loop->async_run();  // already running: no second thread
    thread_yield();
    EXPECT_EQ(pl.waits, 1);
    for (int i = 0; i < 3; ++i) {
        pl.pipe.put();
        while (pl.events <= i) thread_usleep(Timeout(1000));
    }
    loop->stop();
    EXPECT_EQ(pl.events, 3);
    // Three waits that saw an event, and a fourth that stop() interrupted.
    EXPECT_EQ(pl.waits, 4);
    EXPECT_EQ(pl.last_wait_errno, EINTR);
    delete loop;
}

TEST_F(EventLoopTest, DeletingWaitingLoopInterruptsAndWaitsForIt) {
    PipeLoop pl;
    EventLoop* loop = pl.make();
    loop->async_run();
    thread_yield();
    delete loop;
    EXPECT_EQ(pl.last_wait_errno, EINTR);
}

TEST_F(EventLoopTest, WaitReturningZeroKeepsWaitingUntilStop) {
    int waits = 0;
    auto idle_wait = [](void* obj, EventLoop*) {
        ++*static_cast<int*>(obj);
        // Gives up the vCPU; without it the test's thread would get no turn to call stop().
        thread_usleep(Timeout(100));
        return 0;
    };
    EventLoop* loop = new_event_loop({&waits, idle_wait}, {});
    loop->async_run();
    while (waits < 5) thread_usleep(Timeout(1000));
    loop->stop();
    int after_stop = waits;
    thread_usleep(Timeout(2000));
    EXPECT_EQ(waits, after_stop);
    delete loop;
}

TEST_F(EventLoopTest, RunOnCallingThreadEndsWhenWaitFails) {
    PipeLoop pl;
    pl.wait_limit = 3;
    for (int i = 0; i < 3; ++i) pl.pipe.put();
    EventLoop* loop = pl.make();
    loop->run();
    EXPECT_EQ(pl.events, 3);
    loop->stop();  // already ended
    delete loop;
}

TEST_F(EventLoopTest, WaitCallbackIsRequired) {
    EXPECT_EQ(new_event_loop({}, {}), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace keltan::testing
