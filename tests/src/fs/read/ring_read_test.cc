// Streams of files larger than the memory cache keeps, against the emulator:
// they read through a ring of recycled blocks sized by the read-ahead, serve
// every byte right however often a block is reused, fetch no byte twice and
// hold no more blocks than the ring; a file the cache keeps, and any file
// over a disk cache, is cached as before. Late requests of such a stream
// leave its read-ahead alone. And a refinement of every cached read: a
// refill finding its range cached fetches nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/fs/read/disk_cache.h"
#include "tests/src/fs/read/cached_read_fixture.h"
#include "tests/src/fs/read/disk_cache_fixture.h"

namespace ZelFileSystem {
namespace {

// Blocks B = 256 KiB, chunks C = 1 MiB, one chunk in flight per file: the
// window may reach 2 C, so the cache keeps a file of up to 3 MiB (12 blocks).
class RingReadTest : public CachedReadTest {
protected:
    static constexpr uint64_t B = 256 * KiB, C = MiB;
    static ZelFsOptions ring_options() {
        ZelFsOptions o = options(B, C);
        o.prefetch_concurrency_per_file = 1;
        return o;
    }
    void SetUp() override {
        CachedReadTest::SetUp();
        make(ring_options());
    }
    // Reads the file in 128 KiB pieces from `from` to `to`, checking each.
    static void read_in_sequence(IReader* r, const std::string& data, uint64_t from, uint64_t to) {
        for (uint64_t off = from; off < to; off += 128 * KiB) {
            const uint64_t n = std::min<uint64_t>(128 * KiB, to - off);
            ASSERT_EQ(read(r, n, off_t(off)), data.substr(off, n)) << off;
        }
    }
    // Bytes of the file the GETs after `mark` fetched, and whether any byte
    // came more than once.
    std::pair<uint64_t, bool> fetched_after(size_t mark, uint64_t size) {
        std::vector<int> times(size / B + 1);
        uint64_t bytes = 0;
        bool twice = false;
        for (const auto& g : requests_after(mark, "GET")) {
            const size_t dash = g.range.find('-');
            const uint64_t from = std::stoull(g.range.substr(6, dash - 6)), to = std::stoull(g.range.substr(dash + 1)) + 1;
            bytes += to - from;
            for (uint64_t b = from / B; b <= (to - 1) / B; ++b) twice |= ++times[b] > 1;
        }
        return {bytes, twice};
    }
};

TEST_F(RingReadTest, AFileLargerThanTheCacheKeepsIsAStreamThroughARing) {
    struct Case {
        uint64_t size;
        bool ring;
    };
    const std::vector<Case> cases = {{B, false}, {12 * B, false}, {12 * B + 1, true}, {1024 * MiB, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(reader(file("f", int64_t(c.size)))->streams_through_ring(c.size), c.ring);
        readers_.clear();
    }
    // A disk cache keeps whatever it is given.
    testing::TmpfsMount tmpfs;
    ASSERT_TRUE(tmpfs.mounted());
    auto env = testing::make_disk_cache_env(testing::kPsync);
    ASSERT_EQ(env->init(testing::disk_cache_options(tmpfs / "cache", testing::kPsync)), 0);
    put("f", "x");
    ProbedReader* r = reader(file("f", 1, etag_of("f")), std::make_shared<DiskCache>(env.get(), fs->read_pool()));
    EXPECT_FALSE(r->streams_through_ring(1024 * MiB));
    readers_.clear();
}

// A ring holds the kernel's read-ahead span twice over and a chunk behind
// the front of the stream; with the kernel's own read-ahead too short for
// the four chunks a stream needs in flight, the reader's window of twice
// that lies ahead of it.
TEST_F(RingReadTest, AStreamReadsEveryByteOnceThroughItsRingAndHoldsNoMore) {
    const uint64_t size = 24 * MiB + 100 * KiB;
    const std::string data = byte_pattern(int64_t(size));
    put("f", data);
    FixedBlockMemoryPool* pool = fs->read_pool().get();
    struct Case {
        uint64_t kernel_read_ahead;
        uint64_t window;
        uint64_t blocks;
    };
    const std::vector<Case> cases = {
        {0, 8 * C, (8 * C + 2 * 2 * MiB + C) / B},  // the kernel's default: at least 2 MiB apart
        {8 * MiB, 0, (2 * 8 * MiB + C) / B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel_read_ahead);
        fs->kernel_read_ahead = c.kernel_read_ahead;
        ProbedReader* r = reader(file("f", int64_t(size)));
        const size_t mark = request_mark();
        read_in_sequence(r, data, 0, size);
        EXPECT_EQ(r->close(), 0);
        EXPECT_EQ(r->prefetch_window(), c.window);
        EXPECT_EQ(r->total_blocks(), c.blocks);
        EXPECT_EQ(pool->used_blocks(), c.blocks);
        const auto [bytes, twice] = fetched_after(mark, size);
        EXPECT_EQ(bytes, size);
        EXPECT_FALSE(twice);
        // The head's blocks hold later bytes by now: it is fetched again,
        // and read right.
        const size_t again = request_mark();
        EXPECT_EQ(read(r, 4096, 10), data.substr(10, 4096));
        EXPECT_FALSE(requests_after(again, "GET").empty());
        EXPECT_EQ(r->range_lock()->size(), 0u);
        readers_.clear();
        EXPECT_EQ(pool->used_blocks(), 0u);
    }
}

// Over a memory cache that keeps the file, and over a disk cache: after a
// stream, the file is read again without a request.
TEST_F(RingReadTest, AStreamOfAFileTheCacheKeepsIsCachedWhole) {
    testing::TmpfsMount tmpfs;
    ASSERT_TRUE(tmpfs.mounted());
    auto env = testing::make_disk_cache_env(testing::kPsync);
    ASSERT_EQ(env->init(testing::disk_cache_options(tmpfs / "cache", testing::kPsync)), 0);
    struct Case {
        const char* name;
        uint64_t size;
        bool disk;
    };
    const std::vector<Case> cases = {{"memory", 12 * B, false}, {"disk", 24 * MiB + 100 * KiB, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o = ring_options();
        o.prefetch_concurrency_per_file = c.disk ? 1 : 64;  // the memory cache keeps the file whole
        make(o);
        const std::string data = byte_pattern(int64_t(c.size));
        put("f", data);
        FileInode* f = file("f", int64_t(c.size), etag_of("f"));
        std::shared_ptr<ICache> cache =
            c.disk ? std::shared_ptr<ICache>(std::make_shared<DiskCache>(env.get(), fs->read_pool()))
                   : std::shared_ptr<ICache>(std::make_shared<BlockCache>(fs->read_pool()));
        ProbedReader* r = reader(f, cache);
        read_in_sequence(r, data, 0, c.size);
        EXPECT_EQ(r->close(), 0);
        const size_t mark = request_mark();
        ProbedReader* second = reader(f, cache);
        read_in_sequence(second, data, 0, c.size);
        EXPECT_TRUE(requests_after(mark, "GET").empty());
        readers_.clear();
    }
}

// The kernel's read-ahead of 8 MiB: a ring's stream takes requests up to
// twice that far behind its front as its own late ones.
TEST_F(RingReadTest, ALateRequestOfARingsStreamLeavesItsReadAheadAlone) {
    const std::string data = byte_pattern(int64_t(64 * MiB));
    put("f", data);
    struct Case {
        int32_t per_file;  // 64: the cache keeps the file
        uint64_t behind;   // how far the late request ends behind the front
        bool late;
    };
    const std::vector<Case> cases = {
        {1, 128 * KiB, true},
        {1, 15 * MiB, true},
        {1, 17 * MiB, false},  // too far: a jump
        {64, 9 * MiB, false},  // beyond the read-ahead of a file the cache keeps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.per_file) + " " + std::to_string(c.behind));
        ZelFsOptions o = ring_options();
        o.prefetch_concurrency_per_file = c.per_file;
        make(o);
        fs->kernel_read_ahead = 8 * MiB;
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        const uint64_t front = 20 * MiB;
        for (uint64_t off = 0; off < front; off += 128 * KiB) r->do_prefetch(int64_t(data.size()), off_t(off), 128 * KiB);
        const size_t before = log.all().size();
        const uint64_t late = front - c.behind - 128 * KiB;
        const ReadPlace place = r->do_prefetch(int64_t(data.size()), off_t(late), 128 * KiB);
        EXPECT_EQ(place.front, c.late ? int64_t(front - 128 * KiB) : int64_t(late));
        EXPECT_EQ(place.sequential, c.late);
        EXPECT_EQ(log.all().find("prefetching reset", before) == std::string::npos, c.late);
        // Its bytes are served all the same.
        EXPECT_EQ(read(r, 4096, off_t(late)), data.substr(late, 4096));
        EXPECT_EQ(log.all().find("eviction detected", before) == std::string::npos, true);
        EXPECT_EQ(r->close(), 0);
        readers_.clear();
    }
}

TEST_F(RingReadTest, ARefillThatFindsItsRangeCachedFetchesNothing) {
    const std::string data = byte_pattern(int64_t(4 * MiB));
    put("f", data);
    ProbedReader* r = reader(file("f", int64_t(data.size())));
    ASSERT_TRUE(r->try_realloc_cache_blocks(8, false) > 0);
    ASSERT_EQ(read(r, 4096, off_t(B + 100)), data.substr(B + 100, 4096));  // block 1 cached
    struct Case {
        const char* name;
        bool background;
    };
    for (const auto& c : std::vector<Case>{{"foreground", false}, {"background", true}}) {
        SCOPED_TRACE(c.name);
        const size_t mark = request_mark();
        std::string buf(4096, '\0');
        const ssize_t got = fs->call_store([&](IObjStore* store) {
            return r->do_refill_range(store, B, B, 4096, c.background ? nullptr : buf.data(),
                                      c.background ? 0 : off_t(B + 10), c.background);
        });
        EXPECT_EQ(got, 4096);
        if (!c.background) {
            EXPECT_EQ(buf, data.substr(B + 10, 4096));
        }
        EXPECT_TRUE(requests_after(mark, "GET").empty());
        EXPECT_EQ(r->range_lock()->size(), 0u);
    }
}

}  // namespace
}  // namespace ZelFileSystem
