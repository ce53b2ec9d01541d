/*
 * Checks the cached clock `now` and the deadlines computed from it. __update_now() refreshes it
 * from the boot-time clock, and a background updater can do the same. The value is shared by the
 * process, so tests refresh it first and count from the result.
 */
#include "keltan/thread/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "keltan/io/event_engine.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timeout.h"
#include "keltan/thread/vcpu.h"

namespace keltan {
namespace {

uint64_t boottime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

TEST(Clock, UpdateNowFollowsBootTime) {
    // Reading the same clock on both sides brackets the update, so no tolerance is needed.
    const uint64_t before = boottime_us();
    const uint64_t t = __update_now();
    const uint64_t after = boottime_us();
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    EXPECT_EQ(t, now.load());
}

TEST(Clock, UpdaterAdvancesTheClockAndStartsOnce) {
    const uint64_t first = __update_now();
    ASSERT_EQ(0, timestamp_updater_init());
    // Only the updater moves the clock here; once it did, it holds its slot.
    while (now.load() == first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(now.load(), first);
    EXPECT_EQ(-1, timestamp_updater_init());
    EXPECT_EQ(0, timestamp_updater_fini());
    EXPECT_EQ(-1, timestamp_updater_fini());
}

TEST(Timeout, DurationsBecomeSaturatingDeadlines) {
    const uint64_t t = __update_now();
    EXPECT_EQ(0u, Timeout(0).expiry());
    EXPECT_TRUE(Timeout(0).expired());
    EXPECT_EQ(t + 1000, Timeout(1000).expiry());
    EXPECT_TRUE(Timeout(-1).is_never());
    // Added to t this would wrap around to t - 2, a time in the past; the sum saturates to never
    // instead.
    EXPECT_TRUE(Timeout(UINT64_MAX - 1).is_never());
    EXPECT_TRUE(Timeout().is_never());
    EXPECT_EQ(0u, Timeout::at(t - 1).timeout());
    EXPECT_EQ(50u, Timeout::at(t + 50).timeout());
}

}  // namespace
}  // namespace keltan
