// Behaviour particular to the epoll-ng engine: one epoll instance per kind,
// waits on several kinds, events fired one call after they were fetched.
#include <cerrno>
#include <memory>

#include "tests/keltan/io/engine_fixture.h"

namespace keltan::testing {
namespace {

class EpollNgTest : public ::testing::Test {
protected:
    VcpuWithEngine vcpu_{EPOLL_NG};
    MasterEventEngine* engine_ = vcpu_.engine();
};

TEST_F(EpollNgTest, WaitOnSeveralKindsEndsWithTheFirstAndLeavesNoneRegistered) {
    SocketPair sp;
    // Writable at once, not readable.
    EXPECT_EQ(engine_->wait_for_fd(sp.fd[0], EVENT_READ | EVENT_WRITE, Timeout(LONG_US)), 0);
    // Neither kind is left behind: registering each again succeeds.
    EXPECT_EQ(engine_->wait_for_fd(sp.fd[0], EVENT_WRITE, Timeout(LONG_US)), 0);
    EXPECT_EQ(engine_->wait_for_fd(sp.fd[0], EVENT_READ, Timeout(1000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(engine_->wait_for_fd(sp.fd[0], 0, Timeout(LONG_US)), 0);
}

TEST_F(EpollNgTest, FailedRegistrationLeavesNothingOfItsOwnBehind) {
    std::unique_ptr<CascadingEventEngine> cascading(new_epoll_ng_cascading_engine());
    SocketPair sp;
    int writer, both, reader;
    ASSERT_EQ(cascading->add_interest({sp.fd[0], EVENT_WRITE, &writer}), 0);
    // Read is added first, then write fails: read must be taken back.
    EXPECT_EQ(cascading->add_interest({sp.fd[0], EVENT_READ | EVENT_WRITE, &both}), -EEXIST);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(cascading->add_interest({sp.fd[0], EVENT_READ, &reader}), 0);
    // The other registration is untouched: the socket is writable.
    void* data[4];
    ssize_t n = 0;
    for (int i = 0; i < 3 && n == 0; ++i) n = cascading->wait_for_events(data, 4, Timeout(LONG_US));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(data[0], &writer);
    EXPECT_EQ(cascading->add_interest({-1, EVENT_READ, &reader}), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EpollNgTest, EventsAreFetchedByOneCallAndFiredByTheNext) {
    Pipe p;
    int ret = 1;
    auto wait = [&] { ret = engine_->wait_for_fd(p.r, EVENT_READ, Timeout(LONG_US)); };
    join_handle* jh = start_thread(&wait);
    thread_yield();
    p.put();
    EXPECT_EQ(engine_->wait_and_fire_events(0), 0);  // fetch
    EXPECT_EQ(engine_->wait_and_fire_events(0), 1);  // fire
    thread_join(jh);
    EXPECT_EQ(ret, 0);
}

TEST_F(EpollNgTest, WaitEndingAfterItsEventWasFetchedFlushesTheBatch) {
    // Both events are fetched; then the first waiter is interrupted. Its
    // record lives on its stack and must not be used after it returns; the
    // flush it runs fires the other waiter.
    Pipe p1, p2;
    int ret1 = 1, err1 = 0, ret2 = 1;
    auto wait1 = [&] {
        ret1 = engine_->wait_for_fd(p1.r, EVENT_READ, Timeout(LONG_US));
        err1 = errno;
    };
    auto wait2 = [&] { ret2 = engine_->wait_for_fd(p2.r, EVENT_READ, Timeout(LONG_US)); };
    join_handle* jh1 = start_thread(&wait1);
    join_handle* jh2 = start_thread(&wait2);
    thread_yield();
    p1.put();
    p2.put();
    EXPECT_EQ(engine_->wait_and_fire_events(0), 0);  // fetch both
    thread_interrupt(thread_of(jh1), EINTR);
    thread_join(jh1);
    EXPECT_EQ(ret1, -1);
    EXPECT_EQ(err1, EINTR);
    thread_join(jh2);
    EXPECT_EQ(ret2, 0);
    EXPECT_EQ(engine_->wait_and_fire_events(0), 0);
}

}  // namespace
}  // namespace keltan::testing
