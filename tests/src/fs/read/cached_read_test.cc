// Reads through the cached reader against the emulator: which ranges a miss
// refills, one GET for a block two readers miss together, failed refills,
// objects replaced between reads (over the memory and the disk cache), the
// growth of the read-ahead window, and read-ahead itself (small files whole,
// large ones in chunks, close waiting for chunks in flight, evicted chunks
// noticed).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/init.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/thread.h"
#include "src/fs/read/disk_cache.h"
#include "src/fs/read/mem_cache.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/keltan/thread/vcpu_fixture.h"
#include "tests/src/fs/bytes_of_pieces.h"
#include "tests/src/fs/finish_or_exit.h"
#include "tests/src/fs/read/cached_read_fixture.h"
#include "tests/src/fs/read/disk_cache_fixture.h"

namespace ZelFileSystem {
namespace {

using zelfs::testing::FaultRule;

using keltan::testing::sleep_until;

TEST_F(CachedReadTest, AMissRefillsTheAlignedBlocksAroundItCutAtTheSize) {
    make();
    const std::string data = byte_pattern(20 * MiB);
    put("f", data);
    struct Case {
        int64_t size;
        uint64_t offset, count;
        uint64_t want;  // bytes returned
        std::string range;
    };
    const std::vector<Case> cases = {
        {int64_t(20 * MiB), 5 * MiB + 100, 4096, 4096, range_header(5 * MiB, 6 * MiB)},
        {int64_t(5 * MiB + 2000), 5 * MiB + 100, 4096, 1900, range_header(5 * MiB, 5 * MiB + 2000)},
        {int64_t(20 * MiB), 20 * MiB - 10, 4096, 10, range_header(19 * MiB, 20 * MiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.offset));
        ProbedReader* r = reader(file("f", c.size));
        size_t mark = request_mark();
        EXPECT_EQ(read(r, c.count, off_t(c.offset)), data.substr(c.offset, c.want));
        EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{c.range});
        // The refilled blocks serve the next read of them.
        mark = request_mark();
        EXPECT_EQ(read(r, 5, off_t(c.offset)), data.substr(c.offset, std::min<uint64_t>(5, c.want)));
        EXPECT_TRUE(get_ranges_after(mark).empty());
        EXPECT_EQ(read(r, 10, c.size), "");  // at the end
    }
}

TEST_F(CachedReadTest, TwoReadersMissingOneBlockTogetherFetchItOnce) {
    make();
    const std::string data = byte_pattern(3 * MiB);
    put("f", data);
    FileInode* f = file("f", int64_t(data.size()));
    auto cache = fs->create_inode_cache();
    ProbedReader* readers[2] = {reader(f, cache), reader(f, cache)};
    // The first GET stalls, so that the second reader arrives during it.
    ASSERT_EQ(zelsim->add_fault(FaultRule("latency").method("GET").key_prefix("f").count(1).number("ms", 300)),
              200);
    const size_t mark = request_mark();

    ReadJob jobs[2] = {{readers[0], off_t(MiB + 100), ""}, {readers[1], off_t(MiB + 5000), ""}};
    std::vector<keltan::join_handle*> joins;
    for (auto& job : jobs) joins.push_back(start_read(&job));
    for (auto* j : joins) keltan::thread_join(j);
    for (const auto& job : jobs) EXPECT_EQ(job.got, data.substr(size_t(job.offset), 4096));
    EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(MiB, 2 * MiB)});
    EXPECT_EQ(readers[0]->range_lock()->size(), 0u);
}

// The kernel sends its read-ahead as many requests at once: a pin that
// arrives while another read refills its block waits for that refill and
// answers from the block in place, with no GET of its own.
TEST_F(CachedReadTest, APinDuringAnotherReadsRefillTakesTheRefilledBlockInPlace) {
    make();
    const std::string data = byte_pattern(3 * MiB);
    put("f", data);
    FileInode* f = file("f", int64_t(data.size()));
    auto cache = fs->create_inode_cache();
    ProbedReader* filler = reader(f, cache);
    ProbedReader* pinner = reader(f, cache);
    // The refill's GET waits for the test, whichever way the test ends.
    ASSERT_EQ(zelsim->add_fault(FaultRule("hold").method("GET").key_prefix("f")), 200);
    struct Release {
        ~Release() { zelsim->clear_faults(); }
    } release;
    const size_t mark = request_mark();

    ReadJob fill{filler, off_t(MiB + 100), ""};
    auto* fill_join = start_read(&fill);
    // The refill holds its range while the service holds the GET.
    sleep_until([&] { return filler->range_lock()->size() == 1; });
    struct PinJob {
        ProbedReader* reader;
        std::string got;
        ssize_t pinned = 0;
        std::atomic<bool> started{false};
    } pin{pinner, ""};
    auto* pin_thread = keltan::thread_create(
        [](void* arg) -> void* {
            auto* j = static_cast<PinJob*>(arg);
            PinnedRange pinned;
            j->started = true;
            j->pinned = j->reader->pin(off_t(MiB + 5000), 4096, &pinned);
            if (j->pinned > 0) {
                j->got = testing::bytes_of(pinned);
                j->reader->unpin(off_t(MiB + 5000), 4096);
            }
            return nullptr;
        },
        &pin);
    auto* pin_join = keltan::thread_enable_join(pin_thread);
    sleep_until([&] { return pin.started.load(); });
    ASSERT_EQ(zelsim->clear_faults(), 200);
    keltan::thread_join(fill_join);
    keltan::thread_join(pin_join);

    EXPECT_EQ(fill.got, data.substr(MiB + 100, 4096));
    EXPECT_EQ(pin.pinned, 4096);
    EXPECT_EQ(pin.got, data.substr(MiB + 5000, 4096));
    EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(MiB, 2 * MiB)});
    EXPECT_EQ(filler->range_lock()->size(), 0u);
}

TEST_F(CachedReadTest, AFailedRefillReturnsTheErrorAndLeavesNothingCachedOrHeld) {
    make();
    const std::string data = byte_pattern(2 * MiB);
    put("f", data);
    const uint64_t units = fs->prefetch_sem()->count.load();
    struct Case {
        const char* name;
        FaultRule rule;
    };
    // Enough repeats that the client's retries fail too.
    const std::vector<Case> cases = {
        {"error", FaultRule("error").number("status", 403).text("code", "AccessDenied")},
        {"reset", FaultRule("reset").number("after_bytes", 1000)},
        {"short_body", FaultRule("short_body").number("after_bytes", 1000)},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        ASSERT_EQ(zelsim->add_fault(c.rule.method("GET").key_prefix("f").count(20)), 200);
        EXPECT_TRUE(read(r, 100, 10).starts_with("error -"));
        EXPECT_TRUE(logged("src file /f read failed"));
        EXPECT_TRUE(logged("fail to read file: /f"));
        EXPECT_EQ(r->range_lock()->size(), 0u);
        EXPECT_EQ(fs->prefetch_sem()->count.load(), units);
        ASSERT_EQ(zelsim->clear_faults(), 200);
        // Nothing of the failed fill counts as cached: the block is fetched again.
        const size_t mark = request_mark();
        EXPECT_EQ(read(r, 100, 10), data.substr(10, 100));
        EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(0, MiB)});
    }
}

// A pin that misses fetches the blocks around it once and answers from them
// in place; when that fetch fails, its failure is the read's answer, marked so
// that no copying read asks the store again.
TEST_F(CachedReadTest, APinThatMissesFetchesOnceAndAnswersInPlaceOrWithTheFailure) {
    make();
    const std::string data = byte_pattern(2 * MiB);
    put("f", data);
    {
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        const size_t mark = request_mark();
        PinnedRange pinned;
        ASSERT_EQ(r->pin(10, 100, &pinned), 100);
        EXPECT_FALSE(pinned.fetch_failed);
        EXPECT_EQ(testing::bytes_of(pinned), data.substr(10, 100));
        r->unpin(10, 100);
        EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(0, MiB)});
    }
    ProbedReader* r = reader(file("f", int64_t(data.size())));
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").number("status", 403).text("code", "AccessDenied")
                                    .method("GET").key_prefix("f").count(20)),
              200);
    PinnedRange pinned;
    EXPECT_LT(r->pin(10, 100, &pinned), 0);
    EXPECT_TRUE(pinned.fetch_failed);
    EXPECT_EQ(pinned.count, 0);
    EXPECT_EQ(log.count(ALOG_ERROR, "fail to read file: /f"), 1u);
    EXPECT_EQ(r->range_lock()->size(), 0u);
}

// Over a private memory cache and a disk cache alike: the memory cache knows
// its version by the reader's ETag, the disk cache by the one on its buffers.
TEST_F(CachedReadTest, BytesOfAReplacedObjectNeverEnterTheCacheOfTheOldOne) {
    ZelFsOptions o = options();
    o.seq_read_detect_count = 64;  // no read-ahead in the way
    make(o);
    const std::string v1 = byte_pattern(20 * MiB), v2 = byte_pattern(20 * MiB, 7);
    testing::TmpfsMount tmpfs;
    ASSERT_TRUE(tmpfs.mounted());
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk cache" : "memory cache");
        std::unique_ptr<BGVCpuDiskCacheEnv> disk_env;
        if (disk) {
            disk_env = testing::make_disk_cache_env(testing::kPsync);
            ASSERT_EQ(disk_env->init(testing::disk_cache_options(tmpfs / "cache", testing::kPsync)), 0);
        }
        auto new_cache = [&]() -> std::shared_ptr<ICache> {
            if (disk) return std::make_shared<DiskCache>(disk_env.get(), fs->read_pool());
            return std::make_shared<BlockCache>(fs->read_pool());
        };
        put("f", v1);
        FileInode* f = file("f", int64_t(v1.size()), etag_of("f"));
        ProbedReader* r = reader(f, new_cache());
        ASSERT_EQ(r->try_realloc_cache_blocks(4, false), 3u);
        EXPECT_EQ(read(r, 4096, 0), v1.substr(0, 4096));
        put("f", v2);  // another client replaces it

        // A pin that misses fetches for the memory cache, which keeps none of
        // another version's bytes, and that is the read's answer: no copying
        // read asks again. A disk cache, which cannot pin, is not made to
        // fetch at all.
        size_t mark = request_mark();
        PinnedRange pinned;
        EXPECT_EQ(r->pin(off_t(MiB + 5), 4096, &pinned), disk ? -EOPNOTSUPP : kEtagMismatch);
        EXPECT_EQ(pinned.fetch_failed, !disk);
        EXPECT_EQ(pinned.count, 0);
        EXPECT_EQ(get_ranges_after(mark).size(), disk ? 0u : 1u);

        // Nor does a read get any of them: one GET each, and the cache keeps
        // none.
        mark = request_mark();
        const std::string mismatch = "error " + std::to_string(kEtagMismatch);
        EXPECT_EQ(read(r, 4096, off_t(MiB + 5)), mismatch);
        EXPECT_EQ(read(r, 4096, off_t(MiB + 5)), mismatch);
        EXPECT_EQ(get_ranges_after(mark).size(), 2u);
        EXPECT_EQ(r->cache_store()->query_refill_range(MiB, MiB), std::make_pair(MiB, MiB));
        EXPECT_TRUE(r->adopted_version_gone());
        // The old version's block is still served.
        mark = request_mark();
        EXPECT_EQ(read(r, 4096, 0), v1.substr(0, 4096));
        EXPECT_TRUE(get_ranges_after(mark).empty());

        // Read-ahead drops them with a warning.
        const ssize_t bg =
            fs->call_store([&](IObjStore* store) { return r->bg_try_refill_range(store, 2 * MiB, MiB); });
        EXPECT_EQ(bg, -EIO);
        EXPECT_TRUE(logged("bg prefetch verification failed, discard refill data, path /f"));
        EXPECT_EQ(r->cache_store()->query_refill_range(2 * MiB, MiB), std::make_pair(2 * MiB, MiB));
        EXPECT_EQ(r->range_lock()->size(), 0u);

        // Once the reader adopts the file's new version, the bytes are the
        // file's, and cached.
        f->etag = etag_of("f");
        f->size = int64_t(v2.size());
        EXPECT_TRUE(r->refresh_version("/f"));
        EXPECT_FALSE(r->adopted_version_gone());
        EXPECT_FALSE(r->refresh_version("/f"));
        EXPECT_EQ(read(r, 4096, off_t(MiB + 5)), v2.substr(MiB + 5, 4096));
        mark = request_mark();
        EXPECT_EQ(read(r, 4096, off_t(MiB + 5)), v2.substr(MiB + 5, 4096));
        EXPECT_TRUE(get_ranges_after(mark).empty());

        // So does a reader that knows it from the start.
        ProbedReader* fresh = reader(file("g", int64_t(v2.size()), etag_of("f")), new_cache());
        fresh->set_path("/f");
        EXPECT_EQ(read(fresh, 4096, off_t(MiB + 5)), v2.substr(MiB + 5, 4096));
        EXPECT_EQ(fresh->cache_store()->query_refill_range(MiB, MiB).second, 0u);
        mark = request_mark();
        EXPECT_EQ(read(fresh, 4096, off_t(MiB + 5)), v2.substr(MiB + 5, 4096));
        EXPECT_TRUE(get_ranges_after(mark).empty());
        readers_.clear();  // before the disk cache's executors go
    }
}

// A cache whose drop waits for a runtime mutex, as the disk cache's drop
// waits for the evict lock that a read-ahead thread of the same reader may
// hold; it serves nothing else.
class DropWaitsCache : public ICache, public ICacheStore {
public:
    explicit DropWaitsCache(keltan::mutex* gate) : gate_(gate) {}
    bool drop_entered() const { return drop_entered_.load(); }

    ssize_t pread(void*, uint64_t, uint64_t) override { return -ENOENT; }
    ssize_t pin(uint64_t, uint64_t, PinnedRange*) override { return -ENOENT; }
    void unpin(uint64_t, uint64_t) override {}
    std::pair<uint64_t, uint64_t> query_refill_range(uint64_t, uint64_t) override { return {0, 0}; }
    void drop(std::string_view, std::string_view, uint64_t) override {
        drop_entered_.store(true);
        if (gate_->lock() == 0) gate_->unlock();
    }
    int acquire_write_buffer(RangeBuffer&) override { return -ENOSPC; }
    void release_write_buffer(RangeBuffer&, bool) override {}

    uint64_t block_size() const override { return 4096; }
    bool in_memory() const override { return false; }
    CacheHandle* get(std::string_view, std::string_view, uint64_t) override {
        return new CacheHandle(this, &range_lock_);
    }
    uint64_t capacity() override { return 0; }
    uint64_t try_expand_blocks(uint64_t, uint64_t, bool) override { return 0; }
    void release(CacheHandle* handle, uint64_t) override { delete handle; }

private:
    keltan::mutex* gate_;
    std::atomic<bool> drop_entered_{false};
    keltan::RangeLock range_lock_;
};

// A drop of the cached data (a new path, new attributes) may wait; another
// thread of the same vCPU that meanwhile asks the reader for its path, as
// every read does, must find the reader's lock free and run on. Both threads
// share one vCPU of their own, so that a lock held across the wait shows as
// a test that never ends rather than a slow one.
TEST_F(CachedReadTest, AReadBesideADropThatWaitsRunsOn) {
    make();
    struct Case {
        const char* name;
        void (*drop)(ZelCachedReader*);
        std::string path_after;
    };
    const std::vector<Case> cases = {
        {"a new path", [](ZelCachedReader* r) { r->set_path("/moved"); }, "/moved"},
        {"new attributes", [](ZelCachedReader* r) { r->refresh_attr_if_needed_and_drop_cache(); }, "/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInode* f = file("f", 0, "\"old\"");
        auto call = std::async(std::launch::async, [&]() -> int {
            if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) != 0) return -1;
            keltan::mutex gate;
            std::string path;
            {
                auto cache = std::make_shared<DropWaitsCache>(&gate);
                ZelCachedReader reader(fs, "/f", f, cache, cache->get("/f", f->etag, 0));
                f->etag = "\"new\"";
                gate.lock();
                struct Drop {
                    const Case* c;
                    ZelCachedReader* reader;
                } drop{&c, &reader};
                keltan::join_handle* dropper = keltan::thread_enable_join(keltan::thread_create(
                    [](void* arg) -> void* {
                        auto* d = static_cast<Drop*>(arg);
                        d->c->drop(d->reader);
                        return nullptr;
                    },
                    &drop));
                while (!cache->drop_entered()) keltan::thread_yield();
                path = reader.get_path();
                gate.unlock();
                keltan::thread_join(dropper);
            }
            keltan::fini();
            return path == c.path_after ? 0 : 1;
        });
        testing::finish_or_exit(call, c.name, 0);
    }
}

TEST_F(CachedReadTest, AReadThatDoesNotFitTheCacheIsServedStraightFromTheStore) {
    make();
    const std::string data = byte_pattern(36 * MiB);
    put("f", data);
    struct Case {
        uint64_t offset, count;
    };
    // The reader holds one block: a read across a block edge cannot be
    // refilled, nor can one of more blocks than a refill's buffer takes.
    const std::vector<Case> cases = {{MiB - 10, 20}, {0, 33 * MiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ProbedReader* r = reader(file("f", int64_t(c.count + c.offset)));
        const size_t mark = request_mark();
        const uint64_t n = std::min<uint64_t>(c.count, data.size() - c.offset);
        ASSERT_EQ(read(r, n, off_t(c.offset)), data.substr(c.offset, n));
        EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(c.offset, c.offset + n)});
        EXPECT_EQ(r->cache_store()->query_refill_range(c.offset, 1).second, MiB);
        EXPECT_EQ(r->range_lock()->size(), 0u);
    }
}

TEST_F(CachedReadTest, APinnedRangeOutlivesTheReleaseOfItsHandleUntilUnpinned) {
    make();
    const std::string data = byte_pattern(3 * MiB);
    put("f", data);
    const uint64_t ino = nodeid(1, "f");
    uint64_t fh = 0;
    bool keep = false;
    ASSERT_EQ(fs->open(ino, O_RDONLY, &fh, &keep), 0);
    std::string got;
    auto reply = [&](const iovec* pieces, int n) { got = testing::bytes_of(pieces, n); };
    ASSERT_EQ(fs->read(ino, fh, 4096, 0, IFileSystemFuseLL::ReadReply(reply)), 4096);
    EXPECT_EQ(got, data.substr(0, 4096));
    // The first read fetched the small file whole: the next one is pinned.
    auto* handle = reinterpret_cast<IFileHandleFuseLL*>(fh);
    PinnedRange pinned;
    ASSERT_EQ(handle->pin(off_t(2 * MiB), 4096, &pinned), 4096);
    EXPECT_EQ(fs->release(ino, fh), 0);
    EXPECT_EQ(testing::bytes_of(pinned), data.substr(2 * MiB, 4096));
    handle->unpin(off_t(2 * MiB), 4096);
}

TEST_F(CachedReadTest, TheFirstReadersHoldAReservedBlockEvenFromAFullPool) {
    ZelFsOptions o = options(64 * KiB, 512 * KiB);
    o.prefetch_chunks = 3;  // a pool of 24 blocks
    make(o);
    FixedBlockMemoryPool* pool = fs->read_pool().get();
    std::vector<void*> all = pool->try_allocate(24, false);
    ASSERT_EQ(all.size(), 24u);
    EXPECT_TRUE(pool->try_allocate(1, false).empty());
    FileInode* f = file("f", int64_t(MiB));
    EXPECT_EQ(reader(file("empty", 0))->total_blocks(), 0u);  // nothing to hold for an empty file
    for (int i = 1; i < 256; ++i) ASSERT_EQ(reader(f)->total_blocks(), 1u) << i;
    EXPECT_EQ(reader(f)->total_blocks(), 0u);  // the 257th
    readers_.clear();
    EXPECT_EQ(fs->live_cached_readers_.load(), 0u);
    EXPECT_EQ(reader(f)->total_blocks(), 1u);
    readers_.clear();
    pool->deallocate(all);
}

TEST_F(CachedReadTest, WindowArithmetic) {
    EXPECT_EQ(get_prefetch_buffer_size(32 * MiB), 48 * MiB);
    EXPECT_EQ(get_prefetch_buffer_size(3), 3u);  // 1 + 2
    EXPECT_EQ(get_prefetch_window_size(96 * MiB), 64 * MiB);
    EXPECT_EQ(get_prefetch_window_size(5), 2u);  // 3, made even
    struct Case {
        double usage;
        double max_window;
        double factor;
    };
    const std::vector<Case> cases = {
        {0.0, 1024 * MiB, 2.0}, {0.49, 1024 * MiB, 2.0}, {0.5, 1024 * MiB, 1.5},   {0.7, 768 * MiB, 1.5},
        {0.89, 524.8 * MiB, 1.5}, {0.9, 32 * MiB, 1.25}, {1.2, 32 * MiB, 1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_NEAR(double(get_dynamic_max_window(1024 * MiB, c.usage, 8 * MiB)), c.max_window, 1.0 * MiB);
        EXPECT_EQ(get_dynamic_expansion_factor(c.usage), c.factor);
    }
    EXPECT_EQ(get_dynamic_max_window(1024 * MiB, 0.7, 8 * MiB), 768 * MiB);
}

// Blocks B = 64 KiB and chunks C = 512 KiB: the read pool holds 240 blocks
// and a file's window may reach 20 C, so the cache keeps a file of up to
// 15 MiB (240 blocks).
TEST_F(CachedReadTest, TheWindowGrowsWithTheReadPoolsUse) {
    constexpr uint64_t B = 64 * KiB, C = 512 * KiB;
    ZelFsOptions o = options(B, C);
    o.prefetch_chunks = 30;
    make(o);
    FixedBlockMemoryPool* pool = fs->read_pool().get();
    struct Case {
        int64_t file_size;
        double usage;  // of the pool before the second step; < 0: no second step
        uint64_t window, blocks;
    };
    const std::vector<Case> cases = {
        {int64_t(15 * MiB), -1, 4 * C, 48},  // from 0 straight to four chunks
        {int64_t(15 * MiB), 0.3, 8 * C, 96},
        {int64_t(15 * MiB), 0.6, 6 * C, 72},
        {int64_t(15 * MiB), 0.95, 4 * C, 48},  // the ceiling is four chunks
        {int64_t(3 * C), -1, 2 * C, 24},       // the cache grants only the file's blocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.file_size) + " " + std::to_string(c.usage));
        ProbedReader* r = reader(file("f", c.file_size));
        EXPECT_EQ(r->total_blocks(), 1u);  // the reserved block
        r->try_expand_prefetch_window(1024 * MiB);
        std::vector<void*> held;
        if (c.usage >= 0) {
            EXPECT_EQ(r->prefetch_window(), 4 * C);
            const uint64_t out = uint64_t(pool->get_usage_ratio() * 240 + 0.5);
            held = pool->try_allocate(uint64_t(c.usage * 240 + 0.5) - out, true);
            r->try_expand_prefetch_window(1024 * MiB);
        }
        EXPECT_EQ(r->prefetch_window(), c.window);
        EXPECT_EQ(r->total_blocks(), c.blocks);
        pool->deallocate(held);
        readers_.clear();
    }
}

TEST_F(CachedReadTest, ASmallFileReadFromItsStartIsFetchedWhole) {
    make();
    const std::string data = byte_pattern(5 * MiB);
    put("f", data);
    struct Case {
        uint64_t first_read;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {0, {range_header(0, 5 * MiB)}},
        {MiB, {range_header(MiB, 2 * MiB)}},  // not from the start: no read-ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_read);
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        const size_t mark = request_mark();
        EXPECT_EQ(read(r, 4096, off_t(c.first_read)), data.substr(c.first_read, 4096));
        EXPECT_EQ(get_ranges_after(mark), c.ranges);
    }
}

// Chunks of 1 MiB in blocks of 256 KiB.
class ReadAheadTest : public CachedReadTest {
protected:
    static constexpr uint64_t B = 256 * KiB, C = MiB;
    void SetUp() override {
        CachedReadTest::SetUp();
        make(options(B, C));
    }
    // A reader of `data`, stored as "f", after three near reads from its start
    // while every GET answers slowly: its first chunk is being fetched.
    ProbedReader* reader_with_first_chunk_in_flight(const std::string& data) {
        put("f", data);
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        EXPECT_EQ(zelsim->add_fault(FaultRule("latency").method("GET").key_prefix("f").count(4).number("ms", 300)),
                  200);
        for (uint64_t off : {0ul, 128 * KiB, 256 * KiB}) r->do_prefetch(int64_t(data.size()), off_t(off), 128 * KiB);
        return r;
    }
};

TEST_F(ReadAheadTest, SequentialDetectionStartsOnTheThirdNearRead) {
    const std::string data = byte_pattern(16 * MiB);
    put("f", data);
    struct Case {
        int32_t detect;
        std::vector<uint64_t> reads;  // offsets of 128 KiB reads
        bool scheduled;               // after the last read
        uint64_t kernel_read_ahead = 0;
    };
    const std::vector<Case> cases = {
        {3, {0, 128 * KiB}, false},
        {3, {0, 128 * KiB, 256 * KiB}, true},
        {3, {0, 128 * KiB, 128 * KiB}, false},             // a repeated read is not counted
        {3, {0, 2 * MiB + 128 * KiB, 4 * MiB + 256 * KiB}, true},          // 2 MiB past the last end is near
        {3, {0, 2 * MiB + 128 * KiB + 1, 4 * MiB + 256 * KiB + 2}, false},  // one byte more is a jump
        {0, {5 * MiB + 3}, true},                          // no detection: a jump schedules
        // The kernel's read-ahead widens "near" to itself, either way: its
        // requests reach the workers out of order.
        {3, {0, 6 * MiB, 3 * MiB}, true, 8 * MiB},
        {3, {0, 6 * MiB, 3 * MiB}, false},
        {3, {0, 8 * MiB + 128 * KiB, 256 * KiB}, true, 8 * MiB},
        {3, {0, 128 * KiB, 8 * MiB + 256 * KiB + 1}, false, 8 * MiB},  // outside it: a jump
        {3, {0, 128 * KiB, 256 * KiB}, true, 1 * MiB},                 // never narrower than 2 MiB
        {3, {0, 2 * MiB + 128 * KiB, 4 * MiB + 256 * KiB}, true, 1 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.detect) + " " + std::to_string(c.reads.back()) + " " +
                     std::to_string(c.kernel_read_ahead));
        ZelFsOptions o = options(B, C);
        o.seq_read_detect_count = c.detect;
        make(o);
        fs->kernel_read_ahead = c.kernel_read_ahead;
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        for (uint64_t off : c.reads) EXPECT_EQ(read(r, 128 * KiB, off_t(off)), data.substr(off, 128 * KiB));
        EXPECT_EQ(r->prefetch_window() != 0, c.scheduled);
        EXPECT_EQ(r->close(), 0);
        EXPECT_EQ(r->in_flight_count(), 0u);
        readers_.clear();
    }
}

TEST_F(ReadAheadTest, ASequentialReadIsServedByPrefetchedChunks) {
    const uint64_t size = 12 * MiB + 300 * KiB;
    const std::string data = byte_pattern(size);
    put("f", data);
    ProbedReader* r = reader(file("f", int64_t(size)));
    const size_t mark = request_mark();
    for (uint64_t off = 0; off < size; off += 128 * KiB) {
        ASSERT_EQ(read(r, 128 * KiB, off_t(off)), data.substr(off, 128 * KiB)) << off;
    }
    EXPECT_EQ(r->close(), 0);
    const auto gets = requests_after(mark, "GET");
    size_t chunk_gets = 0;
    for (const auto& g : gets) {
        const size_t dash = g.range.find('-');
        const uint64_t from = std::stoull(g.range.substr(6, dash - 6)), to = std::stoull(g.range.substr(dash + 1)) + 1;
        if (to - from > B) ++chunk_gets;
        // The tail after the last whole chunk is left to the reads.
        if (to > 12 * MiB) {
            EXPECT_LE(to - from, B) << g.range;
        }
    }
    EXPECT_GT(chunk_gets, 0u);
    EXPECT_LT(gets.size(), size / B);  // fewer GETs than blocks
}

TEST_F(ReadAheadTest, CloseWaitsForTheChunksInFlight) {
    const std::string data = byte_pattern(12 * MiB);
    const size_t mark = request_mark();
    ProbedReader* r = reader_with_first_chunk_in_flight(data);
    EXPECT_GT(r->in_flight_count(), 0u);
    EXPECT_EQ(r->close(), 0);
    EXPECT_EQ(r->in_flight_count(), 0u);
    // Chunk 0 is cached by then.
    EXPECT_EQ(get_ranges_after(mark), std::vector<std::string>{range_header(0, C)});
    EXPECT_EQ(r->cache_store()->query_refill_range(0, C).second, 0u);
}

TEST_F(ReadAheadTest, APinInsideAChunkInFlightWaitsForItAndTakesItsBlocksInPlace) {
    const std::string data = byte_pattern(12 * MiB);
    ProbedReader* r = reader_with_first_chunk_in_flight(data);
    ASSERT_TRUE(r->is_chunk_in_flight(off_t(B + 10)));
    // Across two blocks of the chunk.
    PinnedRange pinned;
    ASSERT_EQ(r->pin(off_t(B - 10), B, &pinned), ssize_t(B));
    EXPECT_EQ(pinned.count, 2);
    EXPECT_EQ(testing::bytes_of(pinned), data.substr(B - 10, B));
    r->unpin(off_t(B - 10), B);
    EXPECT_EQ(r->close(), 0);
}

// Reads from 5 MiB + 3 on: the jump there resets the position to 6 MiB
// (chunk 5 is the reset's chunk), the third near read hands out chunk 6.
TEST_F(ReadAheadTest, AMissBehindThePrefetchPositionOutsideTheChunksInFlightIsAnEviction) {
    const std::string data = byte_pattern(12 * MiB);
    put("f", data);
    struct Case {
        bool slow;      // chunk 6 still in flight at the miss
        uint64_t miss;  // offset
        bool eviction;
    };
    const std::vector<Case> cases = {
        {false, 5 * MiB + 10, false},  // the chunk of the reset
        {false, 6 * MiB + 10, true},
        {true, 6 * MiB + 10, false},
        {false, 11 * MiB, false},  // ahead of the position
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.miss) + (c.slow ? " slow" : ""));
        if (c.slow) {
            ASSERT_EQ(zelsim->add_fault(FaultRule("latency").method("GET").key_prefix("f").count(1).number("ms", 300)),
                      200);
        }
        ProbedReader* r = reader(file("f", int64_t(data.size())));
        for (uint64_t off = 5 * MiB + 3; off < 5 * MiB + 400 * KiB; off += 128 * KiB) {
            r->do_prefetch(int64_t(data.size()), off_t(off), 128 * KiB);
        }
        EXPECT_EQ(r->next_prefetch_offset(), int64_t(7 * MiB));
        if (c.slow) {
            ASSERT_EQ(r->in_flight_count(), 1u);
        } else {
            EXPECT_EQ(r->close(), 0);
        }
        const size_t before = log.all().size();
        r->detect_eviction_on_cache_miss(int64_t(data.size()), off_t(c.miss));
        const std::string text = "eviction detected at offset " + std::to_string(c.miss);
        EXPECT_EQ(log.all().find(text, before) != std::string::npos, c.eviction);
        EXPECT_EQ(r->close(), 0);
        readers_.clear();
    }
}

}  // namespace
}  // namespace ZelFileSystem
