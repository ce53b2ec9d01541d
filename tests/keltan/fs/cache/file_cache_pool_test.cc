#include "keltan/fs/cache/file_cache_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/fs/cache/pool_files.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace {

using keltan::fs::CACHE_OPEN_NO_SOURCE;
using keltan::fs::FileCachePool;
using keltan::fs::FileCacheStore;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kUnit = kMiB;
constexpr uint64_t kNoTimer = 3'600'000'000;  // an hour: only forceRecycle runs
constexpr uint64_t kUnreachableFloor = uint64_t(1) << 60;

// The pool with its tier limits and hit counters in reach of the tests.
struct TestPool : FileCachePool {
    using FileCachePool::FileCachePool;
    using FileCachePool::hotHits_;
    using FileCachePool::hotLimit_;
    using FileCachePool::idleHits_;
    using FileCachePool::inactiveHits_;
    using FileCachePool::inactiveLimit_;
    using FileCachePool::promotions_;
};

class Pool : public ::testing::Test {
protected:
    RuntimeScope runtime;
    TempDir dir;

    // Capacity 1 GiB: the water mark is 0.9 GiB.
    std::unique_ptr<TestPool> make_pool(uint64_t floor = 0, uint64_t period = kNoTimer) {
        return std::make_unique<TestPool>(media_fs(dir.path()), 1, period, floor, kUnit, 10'000'000);
    }
    // Opens and closes a name at once, as a store that lived briefly.
    static void touch(FileCachePool* pool, const char* name) {
        delete pool->do_open(name, O_RDWR | O_CREAT, 0600);
    }
    std::string path(const std::string& name) const { return dir.path() + name; }
    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(Pool, TheScanRegistersRegularFilesOnlyAndSpreadsThemOverTheTiers) {
    const std::vector<std::string> names = {"/a/b/one", "/a/two", "/three"};
    int64_t sum = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(make_allocated_file(path(names[i]), (i + 1) * kMiB));
        sum += allocated_bytes(path(names[i]));
    }
    TempDir outside;
    ASSERT_TRUE(make_allocated_file(outside / "target", kMiB));
    ASSERT_EQ(::symlink((outside / "target").c_str(), path("/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("/fifo").c_str(), 0600), 0);

    auto pool = make_pool();
    pool->hotLimit_.value = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(pool->Init(), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pool->totalUsed(), sum);
    EXPECT_EQ(pool->hotCount(), 2u);
    int hot = 0, inactive = 0;
    for (const std::string& n : names) {
        hot += pool->isHot(n);
        inactive += pool->isInactive(n);
    }
    EXPECT_EQ(hot, 2);
    EXPECT_EQ(inactive, 1);
    for (const char* other : {"/link", "/fifo"}) {
        EXPECT_FALSE(pool->isHot(other) || pool->isInactive(other) || pool->isIdle(other)) << other;
    }
    EXPECT_NE(log.find("not a regular file, left alone, name : /link"), std::string::npos);
    // The probe cleaned up before the walk and did not count.
    EXPECT_EQ(allocated_bytes(path("/.keltan_fiemap_probe")), -1);
}

// Four files of 300 MiB are 1200 MiB against a water mark of 921.6 MiB: one
// file has to go, and it is the idle one, before any inactive or hot one.
TEST_F(Pool, UsageOverTheWaterMarkEvictsIdleNamesFirst) {
    int64_t sum = 0;  // the data and the file system's extent blocks
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(make_allocated_file(path("/f" + std::to_string(i)), 300 * kMiB));
        sum += allocated_bytes(path("/f" + std::to_string(i)));
    }
    auto pool = make_pool();
    pool->hotLimit_.value = 2;
    pool->inactiveLimit_.value = 1;
    ASSERT_EQ(pool->Init(), 0);
    ASSERT_EQ(pool->totalUsed(), sum);
    std::string idle, inactive;
    for (int i = 0; i < 4; ++i) {
        std::string n = "/f" + std::to_string(i);
        if (pool->isIdle(n)) idle = n;
        if (pool->isInactive(n)) inactive = n;
    }
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(inactive.empty());
    int64_t idle_bytes = allocated_bytes(path(idle)), inactive_bytes = allocated_bytes(path(inactive));

    pool->forceRecycle();
    EXPECT_EQ(allocated_bytes(path(idle)), -1);
    EXPECT_EQ(allocated_bytes(path(inactive)), inactive_bytes);
    EXPECT_TRUE(pool->isInactive(inactive));
    EXPECT_EQ(pool->totalUsed(), sum - idle_bytes);
    EXPECT_EQ(pool->hotCount(), 2u);
    EXPECT_FALSE(pool->isFull());
    // Under the water mark now: another run changes nothing.
    pool->forceRecycle();
    EXPECT_EQ(pool->totalUsed(), sum - idle_bytes);
}

// Hot files are emptied through their stores. The store made for that lingers
// in the pool's store cache, so the file is truncated but stays, and its entry
// stays with size 0 at the front.
TEST_F(Pool, HotFilesAreTruncatedThroughTheirStores) {
    int64_t sum = 0, sizes[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(make_allocated_file(path("/h" + std::to_string(i)), 300 * kMiB));
        sum += sizes[i] = allocated_bytes(path("/h" + std::to_string(i)));
    }
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    ASSERT_EQ(pool->hotCount(), 4u);

    pool->forceRecycle();
    int emptied = 0;
    int64_t left = 0;
    for (int i = 0; i < 4; ++i) {
        std::string n = "/h" + std::to_string(i);
        int64_t bytes = allocated_bytes(path(n));
        ASSERT_NE(bytes, -1) << n;
        if (bytes == 0) {
            ++emptied;
            EXPECT_EQ(pool->hotSize(n), 0);
        } else {
            EXPECT_EQ(pool->hotSize(n), sizes[i]);
            left += sizes[i];
        }
    }
    EXPECT_EQ(emptied, 1);
    EXPECT_LT(left, sum);
    EXPECT_EQ(pool->totalUsed(), left);
    EXPECT_EQ(pool->hotCount(), 4u);
}

// A file the test holds open: eviction truncates it through the store it
// shares, whose filled ranges go with it; the next write sizes the file again.
TEST_F(Pool, AnOpenFileIsEmptiedAndRefilledLater) {
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    auto* store = static_cast<FileCacheStore*>(pool->open("/obj", O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600));
    ASSERT_NE(store, nullptr);
    store->actual_size_ = 4 * kUnit;
    std::string unit(kUnit, 'u');
    struct iovec iov = {unit.data(), unit.size()};
    ASSERT_EQ(store->do_pwritev2(&iov, 1, 0, 0), ssize_t(kUnit));
    ASSERT_GE(pool->totalUsed(), int64_t(kUnit));

    EXPECT_EQ(pool->evict("/obj"), 0);
    EXPECT_EQ(pool->totalUsed(), 0);
    EXPECT_EQ(pool->hotSize("/obj"), 0);
    struct stat st;
    ASSERT_EQ(::stat(path("/obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(store->queryRefillRange(0, 10).second, 0u);

    ASSERT_EQ(store->do_pwritev2(&iov, 1, kUnit, 0), ssize_t(kUnit));
    ASSERT_EQ(::stat(path("/obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(4 * kUnit));
    EXPECT_EQ(store->queryRefillRange(kUnit, kUnit).second, 0u);
    store->release(false);
}

// A write that takes usage to the risk mark (972 MiB of an earlier run plus
// one unit, against 0.95 GiB) marks the pool full and forces a run, which
// takes the oldest file and leaves the new unit.
TEST_F(Pool, AWriteReachingTheRiskMarkForcesARun) {
    ASSERT_TRUE(make_allocated_file(path("/old"), 972 * kMiB));
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    ASSERT_LT(pool->totalUsed(), pool->riskMark());
    auto* store = static_cast<FileCacheStore*>(pool->open("/new", O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600));
    ASSERT_NE(store, nullptr);
    store->actual_size_ = kUnit;
    std::string unit(kUnit, 'n');
    struct iovec iov = {unit.data(), unit.size()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(store->do_pwritev2(&iov, 1, 0, 0), ssize_t(kUnit));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("pwrite is so heavy, totalUsed:"), std::string::npos);
    EXPECT_EQ(allocated_bytes(path("/old")), 0);
    EXPECT_EQ(store->queryRefillRange(0, kUnit).second, 0u);
    EXPECT_LE(pool->totalUsed(), int64_t(pool->waterMark()));
    EXPECT_FALSE(pool->isFull());
    store->release(false);
}

TEST_F(Pool, WhatThePoolDoesNotOfferIsRefused) {
    auto pool = make_pool();
    FileCachePool* p = pool.get();
    std::function<long()> calls[] = {
        [p] { return p->set_quota("/a", 1); },
        [p] { return p->stat(nullptr, "/a"); },
        [p] { return p->evict(uint64_t(4096)); },
        [p] { return p->rename("/a", "/b"); },
        [p] { return p->list("/", {}, nullptr, 0, nullptr, 1); },
        [p] { return p->reset(0); },
        [p] { return p->resize(1, 0); },
        [p] { return p->sync_pool(); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        errno = 0;
        EXPECT_EQ(calls[i](), -1) << i;
        EXPECT_EQ(errno, ENOSYS) << i;
    }
}

// Map mode is the main road: ext4 with delayed allocation reports a fresh
// extent as delayed, and tmpfs has no extents to report.
TEST_F(Pool, TheProbeChoosesMapModeOnTmpAndOnTmpfs) {
    {
        auto pool = make_pool();
        ASSERT_EQ(pool->Init(), 0);
        EXPECT_FALSE(pool->fiemapUsable());
        EXPECT_TRUE(pool->holesReported());
    }
    std::string mnt = dir / "tmpfs";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    {
        TestPool pool(media_fs(mnt), 1, kNoTimer, 0, kUnit, 10'000'000);
        ASSERT_EQ(pool.Init(), 0);
        EXPECT_FALSE(pool.fiemapUsable());
        EXPECT_TRUE(pool.holesReported());
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(Pool, EvictByName) {
    ASSERT_TRUE(make_allocated_file(path("/cold"), kMiB));
    ASSERT_TRUE(make_allocated_file(path("/hot"), kMiB));
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    // Nothing is hot for a moment: both go cold once a third name arrives.
    pool->hotLimit_.value = 1;
    touch(pool.get(), "/new");
    ASSERT_TRUE(pool->isInactive("/cold"));
    ASSERT_TRUE(pool->isInactive("/hot"));
    touch(pool.get(), "/hot");
    ASSERT_TRUE(pool->isHot("/hot"));
    int64_t used = pool->totalUsed();

    testing::internal::CaptureStdout();
    EXPECT_EQ(pool->evict("/unknown"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Evict no such file , name: /unknown"),
              std::string::npos);
    EXPECT_EQ(pool->evict("/cold"), 0);
    EXPECT_EQ(allocated_bytes(path("/cold")), -1);
    EXPECT_FALSE(pool->isInactive("/cold"));
    EXPECT_EQ(pool->totalUsed(), used - int64_t(kMiB));
    EXPECT_EQ(pool->evict("/hot"), 0);
    EXPECT_EQ(allocated_bytes(path("/hot")), 0);
    EXPECT_EQ(pool->totalUsed(), used - int64_t(2 * kMiB));
}

TEST_F(Pool, NamesMoveThroughTheTiersAndComeBackMeasuredAgain) {
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    pool->hotLimit_.value = 2;
    pool->inactiveLimit_.value = 1;
    for (const char* n : {"/a", "/b", "/c", "/d"}) touch(pool.get(), n);
    EXPECT_TRUE(pool->isIdle("/a"));
    EXPECT_TRUE(pool->isInactive("/b"));
    EXPECT_TRUE(pool->isHot("/c"));
    EXPECT_TRUE(pool->isHot("/d"));

    // /a grew while it was idle: it comes back with its size measured again,
    // and the pool's total (which counted it all along) stays.
    ASSERT_TRUE(make_allocated_file(path("/a"), kMiB));
    int64_t used = pool->totalUsed();
    auto* a = pool->do_open("/a", O_RDWR, 0600);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(pool->isHot("/a"));
    EXPECT_FALSE(pool->isIdle("/a"));
    EXPECT_EQ(pool->hotSize("/a"), int64_t(kMiB));
    EXPECT_EQ(pool->totalUsed(), used);
    EXPECT_TRUE(pool->isInactive("/c"));
    EXPECT_TRUE(pool->isIdle("/b"));

    // The least recent hot file is open: demotion stops above the limit.
    touch(pool.get(), "/e");
    touch(pool.get(), "/f");
    EXPECT_TRUE(pool->isHot("/a"));
    EXPECT_EQ(pool->hotCount(), 3u);
    delete a;
    touch(pool.get(), "/g");
    EXPECT_FALSE(pool->isHot("/a"));
    EXPECT_EQ(pool->hotCount(), 2u);
}

// 1001 names against a hot limit of 1000: reopening the name that was just
// demoted is a promotion every time, and no open is a hot hit. At the
// 10,000th promotion the hot limit grows by a quarter; the inactive tier had
// every hit and would shrink, but not below its minimum.
TEST_F(Pool, TenThousandPromotionsWithoutHotHitsRaiseTheHotLimit) {
    auto pool = make_pool();
    ASSERT_EQ(pool->Init(), 0);
    const int names = 1001;
    for (int i = 0; i < names; ++i) touch(pool.get(), ("/n" + std::to_string(i)).c_str());
    for (int i = 0; i < 9999; ++i) touch(pool.get(), ("/n" + std::to_string(i % names)).c_str());
    EXPECT_EQ(pool->promotions_, 9999u);
    EXPECT_EQ(pool->hotLimit(), 1000u);
    touch(pool.get(), ("/n" + std::to_string(9999 % names)).c_str());
    EXPECT_EQ(pool->hotLimit(), 1250u);
    EXPECT_EQ(pool->inactiveLimit(), 100000u);
    EXPECT_EQ(pool->promotions_ + pool->hotHits_ + pool->inactiveHits_ + pool->idleHits_, 0u);
}

TEST_F(Pool, ThresholdsFollowTheShareOfHitsOfEachTier) {
    struct Case {
        uint64_t hot, inactive, idle;  // hits before the promotion
        bool from_idle;                // the 10,000th promotion comes from the idle tier
        uint32_t hot_limit, inactive_limit;
    } cases[] = {
        {95, 4, 0, false, 1000, 100000},   // hot share 95 %: 800, clamped up to the minimum
        {10, 10, 79, true, 1250, 125000},  // hot 10 %, inactive 10 of 90: both grow
        {60, 30, 9, true, 1000, 100000},   // shares in between: nothing moves
    };
    for (const Case& c : cases) {
        auto pool = make_pool();
        ASSERT_EQ(pool->Init(), 0);
        pool->hotLimit_.value = 1;
        pool->inactiveLimit_.value = c.from_idle ? 0 : 100000;
        touch(pool.get(), "/x");
        touch(pool.get(), "/y");
        ASSERT_TRUE(c.from_idle ? pool->isIdle("/x") : pool->isInactive("/x"));
        pool->hotLimit_.value = 1000;
        pool->inactiveLimit_.value = 100000;
        pool->hotHits_ = c.hot;
        pool->inactiveHits_ = c.inactive;
        pool->idleHits_ = c.idle;
        pool->promotions_ = 9999;
        touch(pool.get(), "/x");
        EXPECT_EQ(pool->hotLimit(), c.hot_limit) << c.hot;
        EXPECT_EQ(pool->inactiveLimit(), c.inactive_limit) << c.hot;
        EXPECT_EQ(pool->promotions_ + pool->hotHits_ + pool->inactiveHits_ + pool->idleHits_, 0u);
    }
}

// The only hot file is open and recorded empty, while the pool still counts
// what it held when it went cold: a run cannot make progress and says so once.
TEST_F(Pool, ARunBlockedByAnOpenEmptyFileLogsOnce) {
    ASSERT_TRUE(make_allocated_file(path("/f"), kMiB));
    auto pool = make_pool(kUnreachableFloor);
    pool->hotLimit_.value = 0;
    ASSERT_EQ(pool->Init(), 0);
    ASSERT_TRUE(pool->isInactive("/f"));
    ASSERT_EQ(::truncate(path("/f").c_str(), 0), 0);
    auto* store = pool->open("/f", O_RDWR | CACHE_OPEN_NO_SOURCE, 0600);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(pool->hotSize("/f"), 0);
    ASSERT_EQ(pool->totalUsed(), int64_t(kMiB));

    testing::internal::CaptureStdout();
    pool->forceRecycle();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(log, "eviction: all 1 LRU entries have size=0 with openCount>0, \" \"cannot make progress. "
                               "actualEvict=1048576, totalUsed=1048576"),
              1)
        << log;
    EXPECT_FALSE(pool->isFull());
    store->release(false);
}

// Links in the cache directory are not the pool's: neither one found by the
// scan nor one that replaced a registered file gets its target truncated.
TEST_F(Pool, ALinkInTheCacheDirectoryKeepsItsTargetWhole) {
    TempDir outside;
    std::string target = outside / "target";
    ASSERT_TRUE(make_allocated_file(target, kMiB));
    int fd = ::open(target.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "precious", 8, 0), 8);
    ::close(fd);
    ASSERT_EQ(::symlink(target.c_str(), path("/found").c_str()), 0);
    ASSERT_TRUE(make_allocated_file(path("/swapped"), kMiB));

    auto pool = make_pool(kUnreachableFloor);
    pool->hotLimit_.value = 0;
    ASSERT_EQ(pool->Init(), 0);
    ASSERT_TRUE(pool->isInactive("/swapped"));
    ASSERT_EQ(::unlink(path("/swapped").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path("/swapped").c_str()), 0);

    pool->forceRecycle();
    EXPECT_EQ(allocated_bytes(target), int64_t(kMiB));
    char head[8] = {};
    fd = ::open(target.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, head, 8, 0), 8);
    ::close(fd);
    EXPECT_EQ(std::string(head, 8), "precious");
    EXPECT_FALSE(pool->isInactive("/swapped"));
    struct stat st;
    EXPECT_EQ(::lstat(path("/found").c_str(), &st), 0);
    EXPECT_EQ(::lstat(path("/swapped").c_str(), &st), 0);
    // Direct eviction by name leaves the link alone too.
    EXPECT_EQ(pool->evict("/found"), 0);
    EXPECT_EQ(allocated_bytes(target), int64_t(kMiB));
}

// Files left by an earlier run count at once and go as the timer runs.
TEST_F(Pool, ARestartRegistersAndThenEvictsTheFilesOfAnEarlierRun) {
    {
        auto pool = make_pool();
        ASSERT_EQ(pool->Init(), 0);
        auto* store =
            static_cast<FileCacheStore*>(pool->open("/run1/obj", O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600));
        ASSERT_NE(store, nullptr);
        store->actual_size_ = 2 * kUnit;
        std::string unit(kUnit, 'r');
        struct iovec iov = {unit.data(), unit.size()};
        ASSERT_EQ(store->do_pwritev2(&iov, 1, 0, 0), ssize_t(kUnit));
        store->release(false);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(make_allocated_file(path("/run1/big" + std::to_string(i)), 300 * kMiB));
    int64_t before = 0;
    for (const char* n : {"/run1/obj", "/run1/big0", "/run1/big1", "/run1/big2", "/run1/big3"}) {
        before += allocated_bytes(path(n));
    }

    auto pool = make_pool(0, 20'000);
    ASSERT_EQ(pool->Init(), 0);
    EXPECT_EQ(pool->totalUsed(), before);
    // The timer's runs bring the total under the water mark.
    keltan::testing::sleep_until([&] { return pool->totalUsed() <= int64_t(pool->waterMark()); });
    int64_t after = 0;
    for (const char* n : {"/run1/obj", "/run1/big0", "/run1/big1", "/run1/big2", "/run1/big3"}) {
        after += std::max<int64_t>(0, allocated_bytes(path(n)));
    }
    EXPECT_EQ(after, pool->totalUsed());
}

}  // namespace
