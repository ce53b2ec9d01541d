// Readers, refills, pins, drops and eviction of many keltan threads on
// several vCPUs share one memory block cache with far fewer blocks than the
// file. A lock-word mistake shows as a read or pin that returns bytes of
// another block or of a refill still in progress.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keltan/thread/thread.h"
#include "src/fs/read/mem_cache.h"
#include "src/fs/read/mem_pool.h"
#include "tests/keltan/thread/vcpu_fixture.h"
#include "tests/src/fs/bytes_of_pieces.h"

namespace ZelFileSystem {
namespace {

using keltan::testing::spawn;
using keltan::testing::VcpuThread;

constexpr uint64_t BS = 4096;
constexpr uint64_t FILE_BLOCKS = 32;
constexpr uint64_t CACHE_BLOCKS = 8;
constexpr int VCPUS = 4;
constexpr int THREADS_PER_VCPU = 6;
constexpr int ROUNDS = 400;

char pattern_of(uint64_t offset) {
    return static_cast<char>('a' + (offset * 7 + offset / BS) % 26);
}

bool holds_file_bytes(const char* p, uint64_t offset, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (p[i] != pattern_of(offset + i)) return false;
    }
    return true;
}

struct Shared {
    std::shared_ptr<FixedBlockMemoryPool> pool = std::make_shared<FixedBlockMemoryPool>(BS, 64, 64, 0);
    BlockCache cache{pool};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::atomic<int> pins{0};
    std::atomic<int> refills{0};

    void refill(ICacheStore* store, uint64_t offset, uint64_t count) {
        auto [r_off, r_len] = store->query_refill_range(offset, count);
        if (r_len == 0) return;
        RangeBuffer rb;
        rb.offset = r_off;
        rb.count = r_len;
        if (store->acquire_write_buffer(rb) != 0) return;  // busy or full: the reader would go around
        // Fill in two halves with a switch between, so that a reader let in
        // too early sees a mix.
        uint64_t pos = r_off;
        for (const iovec& e : rb.iov.view()) {
            auto* p = static_cast<char*>(e.iov_base);
            const size_t half = e.iov_len / 2;
            for (size_t i = 0; i < half; ++i) p[i] = pattern_of(pos + i);
            keltan::thread_yield();
            for (size_t i = half; i < e.iov_len; ++i) p[i] = pattern_of(pos + i);
            pos += e.iov_len;
        }
        store->release_write_buffer(rb, false);
        ++refills;
    }

    void round(CacheHandle* h, std::mt19937& rng, int r) {
        const uint64_t offset = rng() % (FILE_BLOCKS * BS);
        const uint64_t count = std::min<uint64_t>(1 + rng() % (3 * BS), FILE_BLOCKS * BS - offset);
        ICacheStore* store = h->store;
        switch (r % 8) {
            case 0:
            case 1:
            case 2: {
                std::string buf(count, '\0');
                if (store->pread(buf.data(), offset, count) == static_cast<ssize_t>(count)) {
                    ++reads;
                    if (!holds_file_bytes(buf.data(), offset, count)) ++bad;
                }
                h->on_read_success(offset, count);
                return;
            }
            case 3:
            case 4:
            case 5:
                return refill(store, offset, count);
            case 6: {
                PinnedRange p;
                if (store->pin(offset, count, &p) != static_cast<ssize_t>(count)) return;
                ++pins;
                if (!holds_file_bytes(testing::bytes_of(p).data(), offset, count)) ++bad;
                keltan::thread_yield();  // refills and eviction go on meanwhile
                if (!holds_file_bytes(testing::bytes_of(p).data(), offset, count)) ++bad;
                store->unpin(offset, count);
                return;
            }
            default:
                if (rng() % 16 == 0) store->drop("/f", "etag", FILE_BLOCKS * BS);
                return;
        }
    }
};

TEST(BlockCacheStress, ReadersRefillsPinsAndEvictionNeverSeeForeignBytes) {
    auto s = std::make_unique<Shared>();
    // One handle for the whole run keeps the store alive.
    CacheHandle* keeper = s->cache.get("/f", "etag", 0);
    ASSERT_EQ(CACHE_BLOCKS, s->cache.try_expand_blocks(CACHE_BLOCKS, FILE_BLOCKS, true));
    {
        std::vector<std::unique_ptr<VcpuThread>> vcpus;
        for (int v = 0; v < VCPUS; ++v) {
            vcpus.push_back(std::make_unique<VcpuThread>([s = s.get(), v] {
                auto worker = [s](int id) {
                    return [s, id] {
                        std::mt19937 rng(id);
                        CacheHandle* h = s->cache.get("/f", "etag", 0);
                        // Every fourth reader brings a block and takes two away.
                        const bool grower = id % 4 == 0;
                        if (grower) s->cache.try_expand_blocks(1, FILE_BLOCKS, true);
                        for (int r = 0; r < ROUNDS; ++r) s->round(h, rng, r + id);
                        s->cache.release(h, grower ? 2 : 0);
                    };
                };
                std::vector<decltype(worker(0))> workers;
                for (int t = 0; t < THREADS_PER_VCPU; ++t) workers.push_back(worker(v * THREADS_PER_VCPU + t));
                std::vector<keltan::thread*> threads;
                for (auto& w : workers) threads.push_back(spawn(w));
                for (keltan::thread* th : threads) {
                    ASSERT_NE(nullptr, th);
                    keltan::testing::join(th);
                }
            }));
        }
    }
    EXPECT_EQ(0, s->bad.load());
    EXPECT_GT(s->reads.load(), 0);
    EXPECT_GT(s->pins.load(), 0);
    EXPECT_GT(s->refills.load(), 0);
    EXPECT_GE(s->cache.capacity(), 1u);
    s->cache.release(keeper, 0);
    EXPECT_EQ(0u, s->cache.capacity());
    EXPECT_EQ(0u, s->pool->used_blocks());
}

}  // namespace
}  // namespace ZelFileSystem
