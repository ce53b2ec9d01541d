// Behaviour particular to the epoll engine: one interest table over one
// epoll instance, single-kind waits, one-shot registrations kept disarmed.
#include <cerrno>
#include <memory>

#include "keltan/io/epoll_common.h"
#include "tests/keltan/io/engine_fixture.h"

namespace keltan::testing {
namespace {

class EpollTest : public ::testing::Test {
protected:
    // Declared before engine_ because members are initialised in that order and engine_ is read
    // out of it.
    VcpuWithEngine vcpu_{EPOLL};
    MasterEventEngine* engine_ = vcpu_.engine();
};

TEST_F(EpollTest, RejectsBadArguments) {
    Pipe p;
    // One wait takes one kind here, so asking for both is refused with EINVAL, just as a negative
    // descriptor is, although the socket itself is fine.
    EXPECT_EQ(engine_->wait_for_fd(p.r, EVENT_READ | EVENT_WRITE, Timeout(LONG_US)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(engine_->wait_for_fd(-1, EVENT_READ, Timeout(LONG_US)), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EpollTest, ZeroInterestsDropsTheEntry) {
    Pipe p;
    // This wait times out, yet the entry for the descriptor stays in the table, which gives the
    // next call something to drop.
    EXPECT_EQ(engine_->wait_for_fd(p.r, EVENT_READ, Timeout(1000)), -1);
    EXPECT_EQ(engine_->wait_for_fd(p.r, 0, Timeout(LONG_US)), 0);  // entry without kinds
    EXPECT_EQ(engine_->wait_for_fd(p.r, 0, Timeout(LONG_US)), 0);  // already empty
    // A descriptor number the table has never seen has nothing to drop.
    EXPECT_EQ(engine_->wait_for_fd(100000, 0, Timeout(LONG_US)), 0);
}

TEST_F(EpollTest, ReusedDescriptorNumberIsRegisteredAnew) {
    auto p = std::make_unique<Pipe>();
    int old_r = p->r;
    EXPECT_EQ(engine_->wait_for_fd(old_r, EVENT_READ, Timeout(1000)), -1);
    p.reset();  // the kernel drops the disarmed registration with the file
    Pipe q;
    // Linux gives out the lowest free number, so the new pipe should get the old one. Without that
    // match the test would prove nothing.
    ASSERT_EQ(q.r, old_r);
    q.put();
    // The table still remembers the old number. Modifying a registration the kernel has dropped
    // fails with ENOENT, so the wait has to end up adding it again.
    EXPECT_EQ(engine_->wait_for_fd(q.r, EVENT_READ, Timeout(LONG_US)), 0);
}

TEST_F(EpollTest, CascadingNeedsRoomForThreeValues) {
    std::unique_ptr<CascadingEventEngine> cascading(new_epoll_cascading_engine());
    Pipe p;
    int tag;
    ASSERT_EQ(cascading->add_interest({p.r, EVENT_READ, &tag}), 0);
    p.put();
    void* data[3];
    // Two slots are fewer than the minimum, so the call reports 0 even though the pipe is
    // readable. The event is not lost: the next call, with three slots, returns it.
    EXPECT_EQ(cascading->wait_for_events(data, 2, Timeout(1000)), 0);
    EXPECT_EQ(cascading->wait_for_events(data, 3, Timeout(LONG_US)), 1);
    EXPECT_EQ(data[0], &tag);
}

TEST_F(EpollTest, ConflictingRegistrationsAreRefused) {
    std::unique_ptr<CascadingEventEngine> cascading(new_epoll_cascading_engine());
    Pipe p;
    int a, b;
    ASSERT_EQ(cascading->add_interest({p.r, EVENT_READ, &a}), 0);
    EXPECT_EQ(cascading->add_interest({p.r, EVENT_READ, &a}), 0);  // same kind, same data
    EXPECT_EQ(cascading->add_interest({p.r, EVENT_READ, &b}), -1);
    EXPECT_EQ(errno, EALREADY);
    // Asking for another kind does not avoid the conflict, since both the data and the one-shot
    // mode differ from what the descriptor already has.
    EXPECT_EQ(cascading->add_interest({p.r, EVENT_WRITE | ONE_SHOT, &b}), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(cascading->add_interest({-1, EVENT_READ, &a}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cascading->rm_interest({100000, EVENT_READ, nullptr}), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EpollTest, ResetForgetsRegistrations) {
    auto* engine = new_epoll_cascading_engine();
    std::unique_ptr<CascadingEventEngine> owner(engine);
    Pipe p;
    int a, b;
    ASSERT_EQ(engine->add_interest({p.r, EVENT_READ, &a}), 0);
    // A cross-cast reaches reset(), which belongs to a separate interface of the same object.
    ASSERT_EQ(dynamic_cast<ResetHandle*>(engine)->reset(), 0);
    p.put();
    void* data[3];
    // The byte was written after the reset, so a registration that survived it would show up here.
    EXPECT_EQ(engine->wait_for_events(data, 3, Timeout(2000)), 0);
    ASSERT_EQ(engine->add_interest({p.r, EVENT_READ, &b}), 0);  // no conflict with the forgotten one
    EXPECT_EQ(engine->wait_for_events(data, 3, Timeout(LONG_US)), 1);
    EXPECT_EQ(data[0], &b);
}

// Microseconds are divided by 1024, not 1000, which is why 2047 gives 1. Nonzero values below 1024
// are raised to 1, as 0 would make epoll_wait return at once, and large values are capped at
// INT_MAX because a negative timeout would wait forever.
TEST(EpollTimeout, MicrosecondsBecomeMilliseconds) {
    struct Case {
        uint64_t us;
        int ms;
    } cases[] = {{0, 0},
                 {1, 1},
                 {500, 1},
                 {1023, 1},
                 {1024, 1},
                 {2047, 1},
                 {10'485'760, 10'240},
                 {UINT64_MAX, 2'147'483'647}};
    for (auto c : cases) EXPECT_EQ(epoll_timeout_ms(c.us), c.ms) << c.us;
}

}  // namespace
}  // namespace keltan::testing
