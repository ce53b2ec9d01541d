// Transmission control withholding and returning prefetch permits as refills
// turn slow and fast, and the lines of one health tick.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/fs/zelfs.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/store_env_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::FsLogCapture;
using testing::StoreEnv;
using testing::TreeFs;

// Drives the file system's background prefetch throttle and its health logging, judging both by
// the permit count of the prefetch semaphore and by captured log lines. The throttling tests start
// the background work with init(), feed it refill latencies, and read the final count only after
// stop_background_threads(). The health tests skip init() and call health_tick() directly, so
// their lines come from one tick over state set by hand.
ZelFsOptions tc_options(uint32_t prefetch_concurrency) {
    ZelFsOptions o;
    o.enable_transmission_control = true;
    o.prefetch_concurrency = prefetch_concurrency;
    o.tc_max_latency_threshold_us = 1000;
    o.enable_admin_server = false;
    return o;
}

// Reports refills of `latency` us from another thread, as cached readers do,
// until `done` holds.
template <class Done>
void report_until(ZelFs& fs, unsigned long latency, Done&& done) {
    // The reporter captures this flag by reference, so it must be joined before the function
    // returns. Reports go out about every millisecond while the condition is polled every 20 ms,
    // so latencies keep arriving for as many control cycles as the condition needs.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop.load()) {
            fs.update_max_refill_range_lat(latency);
            usleep(1000);
        }
    });
    while (!done()) usleep(20'000);
    // Must precede the join, since the reporter leaves its loop only on this flag. Joining also
    // keeps one phase's latency from mixing into the next.
    stop.store(true);
    reporter.join();
}

TEST(TransmissionControlTest, SlowRefillsHalvePermitsToFourFastOnesGiveThemBackAndStopReturnsAll) {
    FsLogCapture log;
    StoreEnv stores(1);
    TreeFs fs(tc_options(32), stores.env());
    ASSERT_EQ(fs.init(), 0);
    keltan::semaphore* sem = fs.prefetch_sem();

    // 5000 us is above the 1000 us threshold, so the permits halve: 32, 16, 8, 4.
    report_until(fs, 5000, [&] { return sem->count.load() == 4; });
    // Latencies below half the threshold raise the permits by 4 a cycle.
    report_until(fs, 499, [&] { return sem->count.load() == 32; });
    // Withholds permits again so that the stop has some to give back. A further cycle may already
    // have halved 8 to 4, hence the upper bound instead of an exact count.
    report_until(fs, 5000, [&] { return sem->count.load() <= 8; });
    fs.stop_background_threads();
    EXPECT_EQ(sem->count.load(), 32u);

    EXPECT_EQ(log.count("Start transmission control"), 1u);
    const auto reduced = log.matching("Try to reduce ");
    // The first slow phase logs three reductions and the second adds more, so only a minimum is
    // fixed; the first three entries are still 16, 8 and 4.
    ASSERT_GE(reduced.size(), 3u);
    EXPECT_NE(reduced[0].find("Try to reduce 16 max prefetch concurrency, current 16"), std::string::npos);
    EXPECT_NE(reduced[1].find("Try to reduce 8 max prefetch concurrency, current 8"), std::string::npos);
    EXPECT_NE(reduced[2].find("Try to reduce 4 max prefetch concurrency, current 4"), std::string::npos);
    const auto added = log.matching("Try to add ");
    ASSERT_FALSE(added.empty());
    // The first raise starts from 4 permits, and the logged value is the one after adding: 4 + 4 =
    // 8.
    EXPECT_NE(added[0].find("Try to add 4 max prefetch concurrency, current 8"), std::string::npos);
    EXPECT_EQ(log.count("Stop transmission control"), 1u);
}

TEST(TransmissionControlTest, SwitchedOffOrWithoutPrefetchItNeverStarts) {
    struct Case {
        const char* name;
        bool enabled;
        uint32_t prefetch_concurrency;
    };
    for (const Case& c : {Case{"switched off", false, 32}, Case{"no prefetch", true, 0}}) {
        SCOPED_TRACE(c.name);
        FsLogCapture log;
        StoreEnv stores(1);
        ZelFsOptions o = tc_options(c.prefetch_concurrency);
        o.enable_transmission_control = c.enabled;
        TreeFs fs(o, stores.env());
        ASSERT_EQ(fs.init(), 0);
        // Far above the threshold, so a latency too low to react to cannot explain the unchanged
        // count.
        fs.update_max_refill_range_lat(1'000'000'000);
        fs.stop_background_threads();
        EXPECT_EQ(fs.prefetch_sem()->count.load(), c.prefetch_concurrency);
        // The lowercase fragment matches both the start and the stop message.
        EXPECT_EQ(log.count("transmission control"), 0u);
    }
}

TEST(TransmissionControlTest, FourPermitsOrFewerAreNeverWithheld) {
    FsLogCapture log;
    StoreEnv stores(1);
    TreeFs fs(tc_options(4), stores.env());
    ASSERT_EQ(fs.init(), 0);
    // Long enough for several cycles to see the slow refills.
    for (int i = 0; i < 50; ++i) {
        // Fifty reports 10 ms apart keep refills slow for about half a second, yet the count stays
        // at 4, the floor that halving reached from 32.
        fs.update_max_refill_range_lat(5000);
        usleep(10'000);
    }
    fs.stop_background_threads();
    EXPECT_EQ(fs.prefetch_sem()->count.load(), 4u);
    EXPECT_EQ(log.count("Try to reduce"), 0u);
}

TEST(HealthCheckTest, OneTickWritesItsLinesForTheConfiguredCaches) {
    struct Case {
        const char* name;
        std::string temp_dir;
        uint64_t max_inode_cache_count;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"plain", "", 0, {"[SystemInfo] inode count: 1, memory: ", "[SystemInfo] active file handles: 0"}},
        {"random write",
         "/tmp",
         0,
         {"[SystemInfo] inode count: 1, memory: ", "[SystemInfo] active file handles: 0",
          "[SystemInfo] staging disk usage: 3145728 bytes (3 MiB), free space threshold: 1073741824 bytes"}},
        {"random write with the staged cache",
         "/tmp",
         100,
         {"[SystemInfo] inode count: 1, memory: ", "[SystemInfo] active file handles: 0",
          "[SystemInfo] staging disk usage: 3145728 bytes (3 MiB), free space threshold: 1073741824 bytes",
          "[SystemInfo] staged cache size: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o;
        o.temp_dir = c.temp_dir;
        o.max_inode_cache_count = c.max_inode_cache_count;
        TreeFs fs(o);
        // 3 << 20 is 3145728 bytes, the 3 MiB in the expected lines. It is set in the plain case
        // too, which shows that the staging line depends on temp_dir and not on the usage.
        fs.staging_disk_usage_.store(3 << 20);
        FsLogCapture log;
        fs.health_tick();
        const auto lines = log.matching("[SystemInfo]");
        // Rejects extra lines as well as missing ones, and keeps the index into want within range
        // below.
        ASSERT_EQ(lines.size(), c.want.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.want[i]), std::string::npos) << lines[i];
    }
}

TEST(HealthCheckTest, CountsInodesAndLiveCachedReaders) {
    TreeFs fs;
    fs.add(fs.root(), "a", INODE_FILE);
    fs.add(fs.root(), "d", INODE_DIR);
    fs.live_cached_readers_.store(3);
    FsLogCapture log;
    fs.health_tick();
    // The root counts too: root, "a" and "d" make 3.
    EXPECT_EQ(log.count("[SystemInfo] inode count: 3, memory: "), 1u);
    EXPECT_EQ(log.count("[SystemInfo] active file handles: 3"), 1u);
}

}  // namespace
}  // namespace ZelFileSystem
