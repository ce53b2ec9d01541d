/*
 * Exercises the cached file of one object, from the first miss to a restart, on real directories
 * and small mounted file systems. A pool is built over an aligned local directory and probed for
 * the way it learns which bytes are present: from file extents or from a map of filled ranges. The
 * pool then opens a store, which answers what is missing, takes whole units and serves reads. The
 * order matters: probe first, set the object size on the store before its first write, and release
 * the store while its pool still lives. Further tests cover the marks derived from the capacity,
 * disks that fill up or fail, and the lock with shared and exclusive holds.
 */
#include "keltan/fs/cache/file_cache_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "keltan/fs/aligned_file.h"
#include "keltan/fs/forward.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/localfs.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/outside_program.h"

namespace {

using keltan::fs::CACHE_IO_NO_REFILL;
using keltan::fs::CACHE_OPEN_NO_SOURCE;
using keltan::fs::FileCachePool;
using keltan::fs::FileCacheStore;

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kUnit = 1 << 20;

// The expected values fit two rules. The water mark is the larger of 90 % of the capacity and the
// capacity less 50 GiB: for 1000 GiB that is 950, not 900. The risk mark is the larger of the
// midpoint between water mark and capacity and the capacity less 5 GiB: for 10 GiB that is 9.5,
// for 500 GiB 495 rather than 475. Only the 1 GiB row needs floating point, since 0.9 GiB is no
// whole number of bytes and is cut down.
TEST(FileCachePoolMarks, WaterAndRiskMarksByCapacity) {
    RuntimeScope runtime;
    struct Case {
        uint64_t gib;
        uint64_t water;
        int64_t risk;
    } cases[] = {
        {1, uint64_t(double(kGiB * 90) * 0.01), int64_t((kGiB + uint64_t(double(kGiB * 90) * 0.01)) >> 1)},
        {10, 9 * kGiB, int64_t(19 * kGiB / 2)},
        {50, 45 * kGiB, int64_t(95 * kGiB / 2)},
        {100, 90 * kGiB, int64_t(95 * kGiB)},
        {500, 450 * kGiB, int64_t(495 * kGiB)},
        {1000, 950 * kGiB, int64_t(995 * kGiB)},
    };
    for (const Case& c : cases) {
        // The marks can be read right after construction, so a null media is enough here and
        // neither the probe nor Init() is run.
        FileCachePool pool(nullptr, c.gib, 30'000'000, 0, kUnit, 10'000'000);
        EXPECT_EQ(pool.waterMark(), c.water) << c.gib;
        EXPECT_EQ(pool.riskMark(), c.risk) << c.gib;
    }
}

class FileCache : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory is removed while the runtime still
    // exists. Pools are locals of the test bodies and are gone before either.
    RuntimeScope runtime;
    TempDir dir;
    // Three whole units and a tail of 5000 bytes, which is neither a full unit nor a multiple of
    // the 4096-byte alignment, so the end of the object takes its own path.
    std::string data = pattern(3 * kUnit + 5000);

    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        // The first term alone repeats every 256 bytes and would make all 4096-byte blocks alike.
        // Adding the block number shifts each block by one against its neighbour, so a read that
        // lands one block off does not compare equal.
        for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + i / 4096);
        return s;
    }
    // A pool whose eviction frees nothing, so that a full pool stays full.
    struct NoEvictionPool : FileCachePool {
        using FileCachePool::FileCachePool;
        void eviction() override {}
    };
    // The disk cache's stack: the cache directory in the 4096-byte aligned adaptor.
    std::unique_ptr<FileCachePool> make_pool(uint64_t disk_floor = 0, bool evicts = true) {
        auto* media = keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(dir.path().c_str(), 0), 4096, true,
                                                         true, nullptr);
        auto pool = evicts ? std::make_unique<FileCachePool>(media, 1, 30'000'000, disk_floor, kUnit, 10'000'000)
                           : std::make_unique<NoEvictionPool>(media, 1, 30'000'000, disk_floor, kUnit, 10'000'000);
        // These tests never call Init(), so the probe that settles between extent mode and map
        // mode is run by hand, before any store is opened.
        pool->probeFiemap();
        return pool;
    }
    // Opens without a source, so nothing else tells the store how long the object is. The size set
    // here is what the first write gives the sparse file, so it has to be in place before fill().
    // Returns null if the pool refuses the name; otherwise the caller releases the store.
    FileCacheStore* open(FileCachePool* pool, const char* name) {
        auto* store = static_cast<FileCacheStore*>(pool->open(name, O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0644));
        if (store) store->actual_size_ = data.size();
        return store;
    }
    // Stores what the disk cache fetched itself: one whole unit (or the tail).
    ssize_t fill(FileCacheStore* store, uint64_t unit) {
        // For unit 3 this is min(1 MiB, 5000) = 5000. The unit must lie within the data: from unit
        // 4 on the unsigned subtraction would wrap round.
        size_t len = std::min<size_t>(kUnit, data.size() - unit * kUnit);
        struct iovec iov = {data.data() + unit * kUnit, len};
        return store->do_pwritev2(&iov, 1, unit * kUnit, 0);
    }
    // Reads from the cache only: with the no-refill flag, missing bytes give -1 instead of a
    // fetch. The buffer is zeroed to its full length first, so after a short read the caller must
    // compare only the bytes that were returned.
    ssize_t hit(FileCacheStore* store, off_t offset, size_t count, std::string* out) {
        out->assign(count, '\0');
        struct iovec iov = {out->data(), count};
        return store->preadv2(&iov, 1, offset, CACHE_IO_NO_REFILL);
    }
};

TEST_F(FileCache, TheDiskCacheRoadMissQueryFillHit) {
    auto pool = make_pool();
    FileCacheStore* store = open(pool.get(), "/ab/cd/object");
    ASSERT_NE(store, nullptr);
    struct stat st;
    ASSERT_EQ(::stat((dir / "ab").c_str(), &st), 0);
    // Opening a name creates its missing parent directories, for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string got;
    EXPECT_EQ(hit(store, 100, 1000, &got), -1);
    // What is missing is reported in whole units: bytes 100 to 1099 are widened to 0 up to 1 MiB,
    // which is exactly what fill(store, 0) then stores.
    EXPECT_EQ(store->queryRefillRange(100, 1000), (std::pair<off_t, size_t>{0, kUnit}));
    EXPECT_EQ(fill(store, 0), ssize_t(kUnit));
    // The first write sized the sparse file to the object.
    ASSERT_EQ(::stat((dir / "ab/cd/object").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(data.size()));
    EXPECT_EQ(hit(store, 100, 1000, &got), 1000);
    EXPECT_EQ(got, data.substr(100, 1000));

    // A read across a filled and a missing unit is a miss for the missing one.
    EXPECT_EQ(store->queryRefillRange(kUnit - 10, 20), (std::pair<off_t, size_t>{off_t(kUnit), kUnit}));
    EXPECT_EQ(fill(store, 3), ssize_t(5000));  // the tail of the object
    // A read past the end of the object is cut short there: 10000 bytes are asked for and the 5000
    // of the tail come back.
    EXPECT_EQ(hit(store, 3 * kUnit, 10000, &got), 5000);
    EXPECT_EQ(got.substr(0, 5000), data.substr(3 * kUnit, 5000));
    // A hole in the middle: the span from the first to the last missing byte.
    EXPECT_EQ(store->queryRefillRange(100, 3 * kUnit), (std::pair<off_t, size_t>{off_t(kUnit), 2 * kUnit}));
    // An empty range has nothing missing. A size of 0 is the answer for present, and callers test
    // the size, not the offset.
    EXPECT_EQ(store->queryRefillRange(4096, 0), (std::pair<off_t, size_t>{0, 0}));
    // A later write does not size the file again.
    store->actual_size_ = 10 * kUnit;
    EXPECT_EQ(fill(store, 1), ssize_t(kUnit));
    ASSERT_EQ(::stat((dir / "ab/cd/object").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(data.size()));
    store->release(false);
}

TEST_F(FileCache, FilledRangesMergeSplitAndSurviveARestart) {
    auto pool = make_pool();
    FileCacheStore* store = open(pool.get(), "/obj");
    // The ranges edited below live in the map, which the store consults only if extents are
    // unusable and the file system reports holes.
    if (pool->fiemapUsable() || !pool->holesReported()) GTEST_SKIP() << "the media here is not in map mode";
    store->addFilledRange(0, 4096);
    store->addFilledRange(4096, 4096);
    // The two additions touch and become 0 to 8191. Taking out 1000 to 1999 leaves 0 to 999 and
    // 2000 to 8191. The cases probe the edges: 999 with a length of 2 reaches the missing byte
    // 1000, 2000 with 6192 runs across the old seam at 4096 and ends exactly at the last present
    // byte, and 8191 with 2 goes one byte too far.
    store->removeFilledRange(1000, 1000);
    struct Case {
        off_t offset;
        size_t count;
        bool present;
    } cases[] = {{0, 1000, true}, {999, 2, false}, {1000, 1000, false}, {2000, 6192, true}, {8191, 2, false}};
    for (const Case& c : cases) {
        auto [ro, rs] = store->queryRefillRangeByMap(c.offset, c.count);
        EXPECT_EQ(rs == 0, c.present) << c.offset << " " << c.count;
        if (!c.present) {
            // The edits are byte-exact but the answer is still rounded down to a unit, so every
            // miss in the first MiB starts at 0.
            EXPECT_EQ(ro, 0);
        }
    }
    // The largest count means to the end of the file. Bytes 2000 to 4095 stay present and 4096 is
    // the first one gone.
    EXPECT_EQ(store->evict(4096, ~size_t(0), 0), 0);
    EXPECT_EQ(store->queryRefillRangeByMap(2000, 2096).second, 0u);
    EXPECT_NE(store->queryRefillRangeByMap(4096, 1).second, 0u);
    store->release(true);

    // Units written in one run are present in the next, the others missing.
    store = open(pool.get(), "/again");
    ASSERT_EQ(fill(store, 1), ssize_t(kUnit));
    ASSERT_EQ(fill(store, 3), 5000);
    store->release(false);
    // The old pool has to be destroyed before the next one is built; a plain assignment would
    // build the new one first, with both on the same directory. After this only the file on disk
    // can tell which units were written.
    pool.reset();
    pool = make_pool();
    store = open(pool.get(), "/again");
    EXPECT_EQ(store->queryRefillRange(kUnit, kUnit).second, 0u);
    EXPECT_EQ(store->queryRefillRange(3 * kUnit, 5000).second, 0u);
    EXPECT_EQ(store->queryRefillRange(0, 10), (std::pair<off_t, size_t>{0, kUnit}));
    EXPECT_EQ(store->queryRefillRange(2 * kUnit, 10), (std::pair<off_t, size_t>{off_t(2 * kUnit), kUnit}));
    std::string got;
    EXPECT_EQ(hit(store, kUnit + 7, 100, &got), 100);
    EXPECT_EQ(got, data.substr(kUnit + 7, 100));
    store->release(false);
}

TEST_F(FileCache, AFullPoolRefusesWritesWithoutTouchingTheFile) {
    // A floor no disk can keep: the first write marks the pool full, and
    // an eviction that frees nothing leaves it so.
    auto pool = make_pool(uint64_t(1) << 60, false);
    FileCacheStore* store = open(pool.get(), "/obj");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fill(store, 0), ssize_t(kUnit));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("disk free space below floor"), std::string::npos);
    EXPECT_TRUE(pool->isFull());
    int64_t used = pool->totalUsed();
    // At least, not exactly, one unit: usage counts allocated blocks, and the file system may add
    // some of its own.
    EXPECT_GE(used, int64_t(kUnit));
    errno = 0;
    EXPECT_EQ(fill(store, 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The refused write must leave no trace: usage is unchanged here, and below the unit still
    // counts as missing.
    EXPECT_EQ(pool->totalUsed(), used);
    EXPECT_NE(store->queryRefillRange(kUnit, 1).second, 0u);
    store->release(false);
}

// The media of a pool whose disk looks full (no block available) at the
// first statvfs after fill_up_once(), and afterwards has room again or can no
// longer be asked.
class DiskThatChanges : public keltan::fs::ForwardFSBase_Ownership<keltan::fs::IFileSystem> {
public:
    DiskThatChanges(keltan::fs::IFileSystem* fs, bool fails_later)
        : ForwardFSBase_Ownership(fs, true), fails_later_(fails_later) {}
    void fill_up_once() { full_answers_ = 1; }
    // Gives the faked full answer as long as the counter lasts. With fails_later_ set, every other
    // call fails with EIO, including those made before fill_up_once().
    int statvfs(const char* path, struct statvfs* buf) override {
        if (full_answers_ > 0) {
            --full_answers_;
            const int r = fs_->statvfs(path, buf);
            // Must follow the real call, which fills the whole buffer and would overwrite the
            // zero.
            buf->f_bavail = 0;
            return r;
        }
        if (fails_later_) {
            errno = EIO;
            return -1;
        }
        return fs_->statvfs(path, buf);
    }

private:
    bool fails_later_;
    int full_answers_ = 0;
};

// A write that finds the disk below its floor marks the pool full and runs a
// pass at once; a pass that leaves early (room again: nothing to evict; or
// no statvfs) still lets the pool take writes again.
TEST_F(FileCache, APassThatLeavesEarlyStillEndsTheFullMark) {
    for (bool fails_later : {false, true}) {
        SCOPED_TRACE(fails_later ? "statvfs fails" : "nothing to evict");
        TempDir media_dir;
        // Kept as a plain pointer so that the test can still arm the disk once it sits beneath the
        // adaptor and the pool.
        auto* disk = new DiskThatChanges(new_localfs_adaptor(media_dir.path().c_str(), 0), fails_later);
        auto* media = keltan::fs::new_aligned_fs_adaptor(disk, 4096, true, true, nullptr);
        // The disk floor is one unit: zero available blocks lie below it, while the real disk's
        // room is expected to lie above it, so the pass finds nothing to do.
        FileCachePool pool(media, 1, 30'000'000, kUnit, kUnit, 10'000'000);
        pool.probeFiemap();
        FileCacheStore* store = open(&pool, "/obj");
        ASSERT_NE(store, nullptr);
        // Armed only after the open, because there is a single faked answer and it has to reach
        // the check made by the write.
        disk->fill_up_once();
        testing::internal::CaptureStdout();
        EXPECT_EQ(fill(store, 0), ssize_t(kUnit));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("disk free space below floor"), std::string::npos);
        EXPECT_FALSE(pool.isFull());
        EXPECT_EQ(fill(store, 1), ssize_t(kUnit));
        std::string got;
        EXPECT_EQ(hit(store, kUnit, 100, &got), 100);
        EXPECT_EQ(got, data.substr(kUnit, 100));
        store->release(false);
    }
}

// A media file system that runs out of room: the write fails with ENOSPC and the
// unit stays missing; the pool was not full, so later writes are still tried.
TEST_F(FileCache, AWriteThatFindsNoRoomLeavesItsUnitMissing) {
    std::string mnt = dir / "tmpfs";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1536k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    {
        auto* media =
            keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(mnt.c_str(), 0), 4096, true, true, nullptr);
        FileCachePool pool(media, 1, 30'000'000, 0, kUnit, 10'000'000);
        pool.probeFiemap();
        FileCacheStore* store = open(&pool, "/obj");
        ASSERT_NE(store, nullptr);
        // The first write also sizes the file to more than 3 MiB on a 1.5 MiB file system. That
        // works because a sparse file takes blocks only for what is written.
        EXPECT_EQ(fill(store, 0), ssize_t(kUnit));
        errno = 0;
        // Unit 0 took 1024 of the 1536 KiB, so at most half of unit 1 fits. Both a short count and
        // -1 are accepted, and errno means something only for -1.
        ssize_t ret = fill(store, 1);
        EXPECT_LT(ret, ssize_t(kUnit));
        if (ret < 0) {
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_FALSE(pool.isFull());
        // Asks for the last 4096 bytes of unit 1, which cannot have been stored even if the front
        // of the unit was.
        EXPECT_NE(store->queryRefillRange(2 * kUnit - 4096, 4096).second, 0u);
        std::string got;
        EXPECT_EQ(hit(store, 10, 100, &got), 100);
        EXPECT_EQ(got, data.substr(10, 100));
        store->release(false);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(FileCache, MediaNamesMustBeAbsoluteAndNeverFollowLinks) {
    auto pool = make_pool();
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(pool->open("relative", O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(::symlink("/etc/passwd", (dir / "link").c_str()), 0);
    EXPECT_EQ(pool->open("/link", O_RDWR | O_CREAT, 0644), nullptr);
    // The link has an existing target and forms no loop, so ELOOP here means that the link itself
    // was refused, as open(2) does with O_NOFOLLOW.
    EXPECT_EQ(errno, ELOOP);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("pathname is invalid, path : relative"), std::string::npos);
    EXPECT_NE(log.find("cache store open failed, pathname : /link"), std::string::npos);
    // The probe leaves nothing behind.
    EXPECT_NE(::access((dir / ".keltan_fiemap_probe").c_str(), F_OK), 0);
}

// An ext4 image mounted without delayed allocation: FIEMAP reports written
// extents at once there, so the pool chooses extent mode.
class ExtentMode : public FileCache {
protected:
    void SetUp() override {
        std::string img = dir / "img", mnt = dir / "mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
        // A failed creat() hands -1 to close(), which then fails too, so one assertion covers both
        // calls.
        ASSERT_EQ(::close(::creat(img.c_str(), 0600)), 0);
        ASSERT_EQ(::truncate(img.c_str(), 64 << 20), 0);
        ASSERT_TRUE(zelfs::testing::program_installed("mkfs.ext4"));
        std::string mkfs = "mkfs.ext4 -q -F " + img + " >/dev/null 2>&1";
        ASSERT_EQ(system(mkfs.c_str()), 0) << mkfs;
        std::string mount = "mount -o loop,nodelalloc " + img + " " + mnt + " >/dev/null 2>&1";
        if (system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop device here";
        // Set only once the mount has succeeded. TearDown() also runs after a skipped SetUp() and
        // must then unmount nothing.
        mounted_ = mnt;
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the mount is detached before the
        // temporary directory around it is removed. MNT_DETACH works even if a file in it is still
        // open.
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    std::unique_ptr<FileCachePool> make_extent_pool() {
        auto* media =
            keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(mounted_.c_str(), 0), 4096, true, true, nullptr);
        auto pool = std::make_unique<FileCachePool>(media, 1, 30'000'000, 0, kUnit, 10'000'000);
        pool->probeFiemap();
        return pool;
    }
    std::string mounted_;
};

TEST_F(ExtentMode, QueriesAskTheFileSystemForExtents) {
    std::pair<off_t, size_t> none{0, 0};
    {
        auto pool = make_extent_pool();
        ASSERT_TRUE(pool->fiemapUsable());
        FileCacheStore* store = open(pool.get(), "/obj");
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->queryRefillRange(0, 10), (std::pair<off_t, size_t>{0, kUnit}));
        ASSERT_EQ(fill(store, 1), ssize_t(kUnit));
        EXPECT_EQ(store->queryRefillRange(kUnit, kUnit), none);
        EXPECT_EQ(store->queryRefillRange(kUnit + 100, 4096), none);
        // Missing on both sides: the span from the first to the last missing byte.
        EXPECT_EQ(store->queryRefillRange(100, 3 * kUnit), (std::pair<off_t, size_t>{0, 4 * kUnit}));
        EXPECT_EQ(store->queryRefillRange(kUnit, 2 * kUnit), (std::pair<off_t, size_t>{off_t(2 * kUnit), kUnit}));
        EXPECT_EQ(store->queryRefillRange(4096, 0), none);
        std::string got;
        EXPECT_EQ(hit(store, kUnit + 5, 100, &got), 100);
        EXPECT_EQ(got, data.substr(kUnit + 5, 100));

        // Preallocated blocks hold no cached bytes.
        int fd = ::open((mounted_ + "/obj").c_str(), O_RDWR);
        // The blocks are allocated but the file system marks their extent as unwritten. If the
        // query took any extent for data, it would report unit 2 as present and reads would return
        // zeros.
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 2 * kUnit, kUnit), 0);
        EXPECT_EQ(store->queryRefillRange(2 * kUnit, kUnit), (std::pair<off_t, size_t>{off_t(2 * kUnit), kUnit}));
        // An eviction punches the unit out again.
        EXPECT_EQ(store->evict(kUnit, kUnit, 0), 0);
        EXPECT_EQ(store->queryRefillRange(kUnit, kUnit), (std::pair<off_t, size_t>{off_t(kUnit), kUnit}));

        // More extents than one request holds: the query fails.
        std::string block(4096, 'b');
        // Writes every other block, 2048 in all. The gaps keep neighbouring blocks from merging
        // into one extent, so the file has far more extents than its size suggests.
        for (off_t at = 0; at < 16 << 20; at += 8192) ASSERT_EQ(::pwrite(fd, block.data(), 4096, at), 4096);
        ::close(fd);
        testing::internal::CaptureStdout();
        errno = 0;
        // An offset of -1 marks failure, as distinct from a size of 0 for nothing missing, so
        // callers have to look at the offset first.
        EXPECT_EQ(store->queryRefillRange(0, 16 << 20).first, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("read size is too big : "), std::string::npos);
        store->release(false);
    }
}

struct Exclusive {
    keltan::fs::EvictLock* lock;
    bool held = false;
    static void* run(void* arg) {
        auto* e = static_cast<Exclusive*>(arg);
        e->lock->lock(keltan::fs::EvictLock::WLOCK);
        // Set while the lock is held, so seeing it true proves that the exclusive hold was
        // granted.
        e->held = true;
        e->lock->unlock();
        return nullptr;
    }
};

TEST(EvictLock, TheExclusiveHoldWaitsForTheSharedOnes) {
    RuntimeScope runtime;
    keltan::fs::EvictLock lock;
    lock.lock(keltan::fs::EvictLock::RLOCK);
    lock.lock(keltan::fs::EvictLock::RLOCK);
    Exclusive e{&lock};
    auto* h = keltan::thread_enable_join(keltan::thread_create(&Exclusive::run, &e, 64 << 10));
    // Gives the other thread ample turns to reach the lock, so that a false flag means it is
    // waiting and not that it never ran.
    for (int i = 0; i < 10; ++i) keltan::thread_yield();
    EXPECT_FALSE(e.held);
    // unlock() takes no kind and gives back one hold. One of the two shared holds remains, so the
    // waiter must still not get in.
    lock.unlock();
    for (int i = 0; i < 10; ++i) keltan::thread_yield();
    EXPECT_FALSE(e.held);
    lock.unlock();
    // Joined before the flag is read and before the lock and the argument, both on this stack, go
    // out of scope.
    keltan::thread_join(h);
    EXPECT_TRUE(e.held);
    // Free again for both kinds.
    EXPECT_EQ(lock.lock(keltan::fs::EvictLock::WLOCK), 0);
    lock.unlock();
    EXPECT_EQ(lock.lock(keltan::fs::EvictLock::RLOCK), 0);
    lock.unlock();
}

}  // namespace
