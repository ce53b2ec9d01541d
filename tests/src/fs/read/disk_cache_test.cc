// The disk cache over a real cache directory, with both I/O engines.
#include "src/fs/read/disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <memory>
#include <string>

#include "src/fs/read/disk_cache_dir.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/read/disk_cache_fixture.h"

namespace ZelFileSystem {
namespace {

using namespace ZelFileSystem::testing;

// Runs the disk cache against a real directory: a store takes refills through acquire_write_buffer
// and release_write_buffer, and pread then serves them or answers -ENOENT. The fixture holds one
// environment, one cache and one buffer pool; stop and start replace the first two over the same
// directory, as a new mount would. open gives a handle that must be released, refill writes bytes
// computed from offset and version, and read checks them. DiskCacheNames builds on this for names
// and collisions, and the last test makes a write fail on a full tmpfs.
constexpr uint64_t kObjectSize = 3 * kMiB + 5000;

class DiskCacheTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
        start();
    }
    // Also works after a skipped SetUp, since resetting an empty pointer does nothing.
    void TearDown() override { stop(); }

    // A mount's start and end: the executors, the directory environment and
    // the cache of one file.
    void start() {
        env = make_disk_cache_env(GetParam());
        ASSERT_EQ(env->init(disk_cache_options(dir, GetParam())), 0);
        cache = std::make_unique<DiskCache>(env.get(), pool);
    }
    void stop() {
        // The cache goes first because it was given a plain pointer to env.
        cache.reset();
        env.reset();
    }

    DiskCacheStore* open(const std::string& path, const std::string& etag, CacheHandle** handle) {
        *handle = cache->get(path, etag, kObjectSize);
        // Null means the cache refused the file; there is then no handle to release.
        return *handle ? static_cast<DiskCacheStore*>((*handle)->store) : nullptr;
    }

    // A refill as the readers make it: buffers, the object's bytes, release.
    static int refill(ICacheStore* store, uint64_t offset, uint64_t count, char version = 'a') {
        RangeBuffer rb;
        rb.offset = offset;
        rb.count = count;
        const int r = store->acquire_write_buffer(rb);
        // A failed acquire ends the refill without a release.
        if (r != 0) return r;
        uint64_t pos = offset;
        for (const iovec& e : rb.iov.view()) {
            // pos carries the object offset from one entry to the next, so the pattern runs on
            // across block borders.
            for (size_t i = 0; i < e.iov_len; ++i) static_cast<char*>(e.iov_base)[i] = object_byte(pos + i, version);
            pos += e.iov_len;
        }
        // With false the buffers are written to the cache file; with true they are only given
        // back. The call reports no result here, so refill returns 0 even if the write fails or is
        // skipped, and only a later read shows it.
        store->release_write_buffer(rb, false);
        return 0;
    }
    // The store's answer; the bytes are checked when it read them.
    static ssize_t read(ICacheStore* store, uint64_t offset, uint64_t count, char version = 'a') {
        std::string buf(count, '\0');
        // The store's pread takes the offset before the count, the other way round from the POSIX
        // call.
        const ssize_t r = store->pread(buf.data(), offset, count);
        if (r > 0) {
            // All count bytes are compared, not just r. The buffer starts as zeros and object_byte
            // gives 'a' plus 0 to 22, never zero, so a short read fails here too.
            for (uint64_t i = 0; i < count; ++i) {
                if (buf[i] != object_byte(offset + i, version)) {
                    ADD_FAILURE() << "byte " << offset + i << " of version " << version;
                    // The error makes the caller's comparison fail as well, so a wrong byte cannot
                    // pass as a good length.
                    return -EIO;
                }
            }
        }
        return r;
    }

    RuntimeScope runtime;
    TmpfsMount tmpfs;
    // Built from tmpfs, so it must be declared after it. The directory itself is made by init.
    std::string dir = tmpfs / "cache";
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    // The pool is not replaced by stop and start. Its used_blocks shows whether each buffer handed
    // out has come back.
    std::shared_ptr<FixedBlockMemoryPool> pool = std::make_shared<FixedBlockMemoryPool>(kMiB, 64, 64, 0);
    std::unique_ptr<BGVCpuDiskCacheEnv> env;
    std::unique_ptr<DiskCache> cache;
};

TEST_P(DiskCacheTest, RefilledRangesAreReadFromThePrivateTaggedCacheFile) {
    CacheHandle* h;
    DiskCacheStore* store = open("/dir/obj", "etag1", &h);
    ASSERT_NE(store, nullptr);
    // The source key is the path, a slash and the ETag; the file name is computed from it.
    const std::string name = disk_cache_file_name("/dir/obj/etag1");
    EXPECT_EQ(store->cache_key(), name);

    EXPECT_EQ(read(store, 100, 1000), -ENOENT);
    // A null buffer only asks whether the range is cached; the answer is the same as for a real
    // read, but no bytes are copied.
    EXPECT_EQ(store->pread(nullptr, 100, 1000), -ENOENT);
    // The answer is an offset and a count, widened to whole units of 1 MiB: bytes 100 to 1099 lie
    // in the first unit, so all of it is to be filled.
    EXPECT_EQ(store->query_refill_range(100, 1000), (std::pair<uint64_t, uint64_t>{0, kMiB}));

    RangeBuffer rb;
    rb.offset = 0;
    rb.count = kMiB;
    ASSERT_EQ(store->acquire_write_buffer(rb), 0);
    EXPECT_EQ(rb.key, name);
    // The buffer carries the key and ETag of the version it was acquired for, which matters when
    // the store changes version before the release.
    EXPECT_EQ(rb.etag, "etag1");
    EXPECT_EQ(pool->used_blocks(), 1u);
    for (const iovec& e : rb.iov.view()) {
        for (size_t i = 0; i < e.iov_len; ++i) static_cast<char*>(e.iov_base)[i] = object_byte(i);
    }
    store->release_write_buffer(rb, false);
    EXPECT_EQ(pool->used_blocks(), 0u);

    EXPECT_EQ(read(store, 100, 1000), 1000);
    EXPECT_EQ(store->pread(nullptr, 100, 1000), 1000);
    // An empty range is a hit of zero bytes, not a miss.
    EXPECT_EQ(store->pread(nullptr, 0, 0), 0);
    // A count of 0 means that nothing is left to fill.
    EXPECT_EQ(store->query_refill_range(100, 1000), (std::pair<uint64_t, uint64_t>{0, 0}));
    // A read over a filled and a missing unit misses.
    EXPECT_EQ(read(store, kMiB - 10, 20), -ENOENT);
    // The range runs from 1048566 to 1048586. The first unit is there already, so only the second
    // is asked for.
    EXPECT_EQ(store->query_refill_range(kMiB - 10, 20), (std::pair<uint64_t, uint64_t>{kMiB, kMiB}));
    // The tail of the object, shorter than a block.
    ASSERT_EQ(refill(store, 3 * kMiB, 5000), 0);
    // 1000 + 4000 = 5000, so this read ends exactly at the object's last byte.
    EXPECT_EQ(read(store, 3 * kMiB + 1000, 4000), 4000);

    // On disk: one sparse file per version, readable by the mount's user only,
    // tagged with its source key.
    struct stat st;
    // The name starts with a slash, so it can be put straight behind the directory.
    ASSERT_EQ(::stat((dir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file has the object's full length although only the first MiB and the tail were written.
    // Its length therefore says nothing about which ranges are cached.
    EXPECT_EQ(st.st_size, off_t(kObjectSize));
    EXPECT_EQ(xattr_of(dir + name), "/dir/obj/etag1");
    // The first four characters are the slash and the three-character directory.
    ASSERT_EQ(::stat((dir + name.substr(0, 4)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    cache->release(h, 0);
}

TEST_P(DiskCacheTest, RefillBuffersComeFromTheReadPoolOnePerBlock) {
    CacheHandle* h;
    DiskCacheStore* store = open("/buffers", "e", &h);
    ASSERT_NE(store, nullptr);
    // 2.5 MiB take three blocks of 1 MiB, the last used for 524288 bytes. Counts may go beyond the
    // object's 3 MiB + 5000, as acquiring buffers is not bound by its size.
    struct Case {
        uint64_t count;
        int result;
        int entries;
        uint64_t last;
    } cases[] = {
        {5 * kMiB / 2, 0, 3, kMiB / 2},
        {0, 0, 0, 0},
        {1, 0, 1, 1},
        {32 * kMiB, 0, 32, kMiB},
        // A range buffer holds 32 entries: a longer refill is refused.
        {32 * kMiB + 1, -ENOSPC, 0, 0},
    };
    for (const Case& c : cases) {
        RangeBuffer rb;
        rb.offset = 0;
        rb.count = c.count;
        EXPECT_EQ(store->acquire_write_buffer(rb), c.result) << c.count;
        ASSERT_EQ(rb.iov.iovcnt(), c.entries) << c.count;
        // This also holds for the refused refill: with -ENOSPC no block stays taken.
        EXPECT_EQ(pool->used_blocks(), uint64_t(c.entries)) << c.count;
        // Without entries the index below would be -1.
        if (c.entries > 0) {
            EXPECT_EQ(rb.iov.iovec_begin()[c.entries - 1].iov_len, c.last) << c.count;
            EXPECT_EQ(rb.iov.sum(), c.count) << c.count;
        }
        // A discarded refill only gives its buffers back.
        store->release_write_buffer(rb, true);
        EXPECT_EQ(pool->used_blocks(), 0u) << c.count;
    }
    // None of the discarded refills reached the cache file, so the first MiB is still missing.
    EXPECT_EQ(store->query_refill_range(0, kMiB), (std::pair<uint64_t, uint64_t>{0, kMiB}));
    cache->release(h, 0);
}

TEST_P(DiskCacheTest, DropOpensTheNewVersionAndSkipsRefillsOfTheOldOne) {
    CacheHandle* h;
    DiskCacheStore* store = open("/v", "one", &h);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(refill(store, 0, kMiB, 'a'), 0);
    // Acquired while version "one" is open and released after the change to "two", like a download
    // that was still running when the object changed.
    RangeBuffer in_flight;
    in_flight.offset = kMiB;
    in_flight.count = kMiB;
    ASSERT_EQ(store->acquire_write_buffer(in_flight), 0);

    // The store stays the same object and the handle stays valid; only the file behind it changes.
    store->drop("/v", "two", kObjectSize);
    EXPECT_EQ(store->cache_key(), disk_cache_file_name("/v/two"));
    EXPECT_EQ(count_lines(capture, ALOG_DEBUG, "Reopen disk cache for /v"), 1u);
    store->release_write_buffer(in_flight, false);
    EXPECT_EQ(count_lines(capture, ALOG_DEBUG, "Skip stale disk cache write, offset: 1048576, count: 1048576"), 1u);
    // Skipping the write still gives the buffer back to the pool.
    EXPECT_EQ(pool->used_blocks(), 0u);
    EXPECT_EQ(read(store, 0, 100), -ENOENT);
    // If the late release had been written, its old bytes would now be served as version "two"
    // from this range.
    EXPECT_EQ(read(store, kMiB, 100), -ENOENT);

    RangeBuffer rb;
    rb.count = kMiB;
    ASSERT_EQ(store->acquire_write_buffer(rb), 0);
    EXPECT_EQ(rb.etag, "two");
    store->release_write_buffer(rb, true);
    ASSERT_EQ(refill(store, 0, kMiB, 'b'), 0);
    // At the same offset a 'b' byte is always one higher than an 'a' byte, so reading the old file
    // would fail on the first byte.
    EXPECT_EQ(read(store, 0, 100, 'b'), 100);
    cache->release(h, 0);
}

// A file being created or truncated has no ETag yet, and the next file
// written at its path would have none either: no cache file may hold its
// bytes. Its reads go around the cache, quietly.
TEST_P(DiskCacheTest, AVersionWithoutAnETagGetsNoCacheFile) {
    CacheHandle* h;
    EXPECT_EQ(open("/new", "", &h), nullptr);

    DiskCacheStore* store = open("/v", "one", &h);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(refill(store, 0, kMiB), 0);
    store->drop("/v", "", kObjectSize);
    EXPECT_EQ(store->cache_key(), "");
    // This range was filled for version "one", but after the drop that file is no longer read.
    EXPECT_EQ(read(store, 0, 100), -ENOENT);
    RangeBuffer rb;
    rb.count = kMiB;
    // The same error as for a refill that is too long, so a caller can treat both as a refill that
    // cannot be cached.
    EXPECT_EQ(store->acquire_write_buffer(rb), -ENOSPC);
    // Neither the refused open nor the drop counts as an error, so no line is logged at that
    // level.
    EXPECT_EQ(count_lines(capture, ALOG_ERROR, "disk cache"), 0u);

    // The next version with a name has a file again.
    store->drop("/v", "two", kObjectSize);
    EXPECT_EQ(store->cache_key(), disk_cache_file_name("/v/two"));
    ASSERT_EQ(refill(store, 0, kMiB, 'b'), 0);
    EXPECT_EQ(read(store, 0, 100, 'b'), 100);
    cache->release(h, 0);
}

TEST_P(DiskCacheTest, ACacheDirectoryIsReusedByTheNextEnvironment) {
    CacheHandle* h;
    DiskCacheStore* store = open("/kept", "e1", &h);
    ASSERT_NE(store, nullptr);
    // The second MiB and the tail are filled and the first is left out, so the next mount must
    // tell filled ranges from holes.
    ASSERT_EQ(refill(store, kMiB, kMiB), 0);
    ASSERT_EQ(refill(store, 3 * kMiB, 5000), 0);
    cache->release(h, 0);
    stop();
    // What the cache made lets the next mount take the directory over.
    EXPECT_EQ(check_disk_cache_dir(dir), 0);
    // Both the environment and the cache are new. What they know about filled ranges has to come
    // from the directory.
    start();
    store = open("/kept", "e1", &h);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read(store, kMiB, kMiB), ssize_t(kMiB));
    EXPECT_EQ(read(store, 3 * kMiB, 5000), 5000);
    EXPECT_EQ(read(store, 0, 10), -ENOENT);
    cache->release(h, 0);
    // Another version of the same path has its own file.
    store = open("/kept", "e2", &h);
    ASSERT_NE(store, nullptr);
    // The same range is cached for "e1", so a hit here would mean that the two versions share a
    // file.
    EXPECT_EQ(read(store, kMiB, 10), -ENOENT);
    cache->release(h, 0);
}

TEST_P(DiskCacheTest, HandlesShareOneStoreUntilTheLastIsReleased) {
    CacheHandle* h1;
    CacheHandle* h2;
    DiskCacheStore* s1 = open("/shared", "e", &h1);
    // A second reader shares the open store whatever version it names.
    DiskCacheStore* s2 = open("/other", "x", &h2);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1, s2);
    // Sharing the range lock lets the handles coordinate their work on the same ranges.
    EXPECT_EQ(h1->range_lock, h2->range_lock);
    ASSERT_EQ(refill(s1, 0, kMiB), 0);
    cache->release(h1, 5);
    // Releasing the first handle leaves the store open for the second.
    EXPECT_EQ(read(s2, 0, 10), 10);
    cache->release(h2, 0);
    // The next reader opens the file again and finds what was cached.
    DiskCacheStore* s3 = open("/shared", "e", &h1);
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(read(s3, 0, 10), 10);

    EXPECT_EQ(cache->block_size(), kMiB);
    // The cache itself names no limit, and the next call grants all seven blocks it is asked for.
    EXPECT_EQ(cache->capacity(), UINT64_MAX);
    EXPECT_EQ(cache->try_expand_blocks(7, 1, false), 7u);
    PinnedRange out;
    // Pinning is refused with a negative return value here, while the direct reader's handle
    // returns -1 and sets errno.
    EXPECT_EQ(s3->pin(0, 10, &out), -EOPNOTSUPP);
    cache->release(h1, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DiskCacheTest, ::testing::Values(kPsync, kLibaio),
                         [](const auto& info) { return info.param == kPsync ? "psync" : "libaio"; });

// Names and attributes do not depend on the engine: psync only.
class DiskCacheNames : public DiskCacheTest {
protected:
    // Makes the file a key maps to, claimed by another key.
    void plant(const std::string& name, const std::string& foreign_key) {
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + name.substr(0, 4)).c_str(), 0700);
        // The directories may be there from an earlier call, so the results of mkdir are not
        // looked at. If one were missing, fopen would fail and the assertion would show it.
        const std::string path = dir + name;
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        // The file is empty; the attribute alone says which key owns the name.
        ASSERT_EQ(::setxattr(path.c_str(), kSourceKeyXattr, foreign_key.data(), foreign_key.size(), 0), 0);
    }
};

// Pinned so that a change of hash library, byte order or alphabet shows.
TEST_P(DiskCacheNames, CacheFileNamesArePinned) {
    struct Case {
        const char* path;
        const char* etag;
        const char* name;
    } cases[] = {
        {"/a/b.txt", "\"d41d8cd98f00b204e9800998ecf8427e\"", "/ZwR/6FAW0anzkTV7zV798nQ"},
        {"/data/part-0001.parquet", "etag-1", "/OKS/0lpWLNLab98tTcr4_fA"},
        {"/photos/2024/img.jpg", "3858f62230ac3c915f300c664312c63f-2", "/X-L/feeDgGeLElO4Nee3P9A"},
        {"/k", "3", "/-UD/VCuBSIeyFmox2qxaQiA"},
    };
    for (const Case& c : cases) {
        // A name that changed would leave the files of earlier mounts unfound. The function is
        // checked first, then the store, so that a failure shows which of them moved.
        EXPECT_EQ(disk_cache_file_name(disk_cache_source_key(c.path, c.etag)), c.name) << c.path;
        CacheHandle* h;
        DiskCacheStore* store = open(c.path, c.etag, &h);
        ASSERT_NE(store, nullptr) << c.path;
        EXPECT_EQ(store->cache_key(), c.name);
        EXPECT_EQ(xattr_of(dir + c.name), std::string(c.path) + "/" + c.etag);
        cache->release(h, 0);
    }
}

TEST_P(DiskCacheNames, ACollidingNameGetsAPlusAndEachKeyFindsItsFileAfterARestart) {
    const std::string name = disk_cache_file_name("/c/one/e");
    // Planted before the open, so the store finds its first name taken by another key.
    plant(name, "/someone/else/x");
    CacheHandle* h;
    DiskCacheStore* store = open("/c/one", "e", &h);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->cache_key(), name + "+");
    EXPECT_EQ(count_lines(capture, ALOG_WARN,
                          "Cache key collision, key: " + name + ". Expected: /c/one/e, cached: /someone/else/x"),
              1u);
    ASSERT_EQ(refill(store, 0, kMiB), 0);
    cache->release(h, 0);
    // The foreign file keeps its tag; a collision does not take the file over.
    EXPECT_EQ(xattr_of(dir + name), "/someone/else/x");
    EXPECT_EQ(xattr_of(dir + name + "+"), "/c/one/e");

    stop();
    EXPECT_EQ(check_disk_cache_dir(dir), 0);
    start();
    store = open("/c/one", "e", &h);
    ASSERT_NE(store, nullptr);
    // The first name is still taken after the restart, so the lookup has to compare the tags again
    // and step on to the "+" file.
    EXPECT_EQ(store->cache_key(), name + "+");
    EXPECT_EQ(read(store, 0, kMiB), ssize_t(kMiB));
    cache->release(h, 0);
}

TEST_P(DiskCacheNames, FiveCollisionsInARowLeaveTheFileWithoutACache) {
    const std::string name = disk_cache_file_name("/five/e");
    std::string taken = name;
    // The rounds plant the plain name and the names with one, two and three pluses, which leaves
    // the one with four free.
    for (int i = 0; i < 4; ++i, taken += "+") plant(taken, "/foreign/" + std::to_string(i));
    CacheHandle* h;
    // Four taken names: the fifth is free.
    DiskCacheStore* store = open("/five", "e", &h);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->cache_key(), name + "++++");
    cache->release(h, 0);
    ::unlink((dir + name + "++++").c_str());
    // With this one planted, all five names that are tried belong to others.
    plant(name + "++++", "/foreign/4");
    EXPECT_EQ(open("/five", "e", &h), nullptr);
    // The failure is logged twice, once with the last name tried and once for the file as a whole.
    EXPECT_EQ(count_lines(capture, ALOG_ERROR, "Failed to init disk cache for /five, key: " + name + "++++, ret: -808"),
              1u);
    EXPECT_EQ(count_lines(capture, ALOG_ERROR, "Failed to init disk cache for /five, ret: -808"), 1u);
    // The first open passes four taken names and the second passes five.
    EXPECT_EQ(count_lines(capture, ALOG_WARN, "Cache key collision"), 4u + 5u);
}

TEST_P(DiskCacheNames, SourceKeysMustBeShorterThanTheAttributeLimit) {
    struct Case {
        size_t key_length;
        bool cached;
    } cases[] = {{2047, true}, {2048, false}, {4096, false}};
    for (const Case& c : cases) {
        // The slash before the name, the one before the ETag and the "e" make up the three: 2044
        // letters give a key of 2047.
        const std::string path = "/" + std::string(c.key_length - 3, 'p');  // path + "/" + "e"
        // Guards the sum above, since one byte decides between the first two cases.
        ASSERT_EQ(disk_cache_source_key(path, "e").size(), c.key_length);
        CacheHandle* h;
        DiskCacheStore* store = open(path, "e", &h);
        EXPECT_EQ(store != nullptr, c.cached) << c.key_length;
        if (store) {
            // The whole key is stored, not a shortened one. xattr_of has room for 4096 bytes, so
            // it does not cut it either.
            EXPECT_EQ(xattr_of(dir + store->cache_key()).size(), c.key_length);
            cache->release(h, 0);
        }
    }
    // Each refused key is logged (the line may be cut short, the path is long).
    EXPECT_GE(count_lines(capture, ALOG_ERROR, "Failed to init disk cache for /ppp"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Psync, DiskCacheNames, ::testing::Values(kPsync));

// A cache directory on a tmpfs that something else has filled: the write of a
// refill fails, is logged, and leaves its range uncached; once there is room
// again the next refill is written and read back.
TEST(DiskCacheFull, AWriteThatFailsLeavesItsRangeUncached) {
    RuntimeScope runtime;
    // Smaller than the 8 MiB object. The cache file is sparse, so it can still be created and
    // takes up room only as blocks are written.
    TmpfsMount tmpfs("size=4m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    auto pool = std::make_shared<FixedBlockMemoryPool>(kMiB, 64, 64, 0);
    auto env = make_disk_cache_env(kPsync);
    ASSERT_EQ(env->init(disk_cache_options(tmpfs / "cache", kPsync, 4096)), 0);
    DiskCache cache(env.get(), pool);
    // Opened before the filler is written, so that the shortage hits the refill and not the
    // creation of the cache file.
    CacheHandle* h = cache.get("/big", "e", 8 * kMiB);
    ASSERT_NE(h, nullptr);

    const std::string filler = tmpfs / "filler";
    FILE* f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(64 * 1024, 'f');
    // Flushing after each chunk brings the error out at once, not later when the stream's buffer
    // is written. The loop ends at the first write that does not fit.
    while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && fflush(f) == 0) {
    }
    fclose(f);

    // An assertion inside the lambda leaves only the lambda, not the test.
    auto write_block = [&](uint64_t i) {
        RangeBuffer rb;
        rb.offset = i * kMiB;
        rb.count = kMiB;
        ASSERT_EQ(h->store->acquire_write_buffer(rb), 0);
        for (const iovec& e : rb.iov.view()) memset(e.iov_base, 'x', e.iov_len);
        h->store->release_write_buffer(rb, false);
    };
    std::string got(kMiB, '\0');
    // Block 2 starts at 2 * 1048576 = 2097152, the offset in the log line.
    write_block(2);
    EXPECT_EQ(count_lines(capture, ALOG_WARN, "Failed to write buffer, offset: 2097152, count: 1048576, ret: -1"), 1u);
    EXPECT_EQ(h->store->pread(got.data(), 2 * kMiB, kMiB), -ENOENT);
    EXPECT_EQ(h->store->query_refill_range(2 * kMiB, kMiB), (std::pair<uint64_t, uint64_t>{2 * kMiB, kMiB}));
    // The buffer went back to the pool although its write failed.
    EXPECT_EQ(pool->used_blocks(), 0u);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // The same range again: an earlier failure does not keep it from being cached.
    write_block(2);
    EXPECT_EQ(h->store->pread(got.data(), 2 * kMiB, kMiB), ssize_t(kMiB));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 1 MiB.
    EXPECT_TRUE(got == std::string(kMiB, 'x'));
    // Still the one line from the first attempt, so the second write logged no failure.
    EXPECT_EQ(count_lines(capture, ALOG_WARN, "Failed to write buffer"), 1u);
    cache.release(h, 0);
}

}  // namespace
}  // namespace ZelFileSystem
