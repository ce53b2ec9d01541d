#include "src/fs/read/mem_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/fs/read/mem_pool.h"
#include "tests/src/fs/bytes_of_pieces.h"

namespace ZelFileSystem {
namespace {

constexpr uint64_t BS = 4096;

char pattern_of(uint64_t offset) {
    return static_cast<char>('a' + (offset * 7 + offset / BS) % 26);
}

// A cache over a real pool with one open handle, and helpers that refill
// and read blocks as the readers do.
class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = static_cast<BlockCacheHandle*>(cache_.get("/f", "etag", 0));
        store_ = static_cast<BlockCacheStore*>(handle_->store);
    }
    void TearDown() override {
        if (handle_) cache_.release(handle_, 0);
    }

    void grow(uint64_t blocks) { ASSERT_EQ(blocks, cache_.try_expand_blocks(blocks, UINT64_MAX, true)); }

    // Refills [offset, offset + count) with the file's bytes.
    int fill(uint64_t offset, uint64_t count) {
        RangeBuffer rb;
        rb.offset = offset;
        rb.count = count;
        const int r = store_->acquire_write_buffer(rb);
        if (r != 0) return r;
        uint64_t pos = offset;
        for (const iovec& e : rb.iov.view()) {
            for (size_t i = 0; i < e.iov_len; ++i) static_cast<char*>(e.iov_base)[i] = pattern_of(pos + i);
            pos += e.iov_len;
        }
        EXPECT_EQ(offset + count, pos);
        store_->release_write_buffer(rb, false);
        return 0;
    }
    int fill_blocks(uint64_t first, uint64_t last) { return fill(first * BS, (last - first + 1) * BS); }

    // Reads through the store and checks the bytes; the store's result.
    ssize_t read(uint64_t offset, uint64_t count) {
        std::string buf(count, '\0');
        const ssize_t r = store_->pread(buf.data(), offset, count);
        if (r > 0) {
            for (uint64_t i = 0; i < count; ++i) {
                if (buf[i] != pattern_of(offset + i)) {
                    ADD_FAILURE() << "wrong byte at " << offset + i;
                    break;
                }
            }
        }
        return r;
    }
    bool cached(uint64_t block) { return store_->pread(nullptr, block * BS, BS) == BS; }

    std::shared_ptr<FixedBlockMemoryPool> pool_ = std::make_shared<FixedBlockMemoryPool>(BS, 64, 64, 0);
    BlockCache cache_{pool_};
    BlockCacheHandle* handle_ = nullptr;
    BlockCacheStore* store_ = nullptr;
};

TEST_F(BlockCacheTest, PreadServesOnlyRangesThatAreWhollyCachedAndValid) {
    grow(8);
    ASSERT_EQ(0, fill_blocks(0, 2));
    ASSERT_EQ(0, fill(5 * BS + 100, 1000));  // part of block 5 only
    struct Case {
        uint64_t offset;
        uint64_t count;
        ssize_t result;
    };
    const Case cases[] = {
        {0, 0, 0},                    // empty
        {7 * BS, 0, 0},               // empty, even where nothing is cached
        {0, 3 * BS, 3 * BS},          // every block
        {BS - 10, 20, 20},            // across a boundary
        {2 * BS + 5, BS, -ENOENT},    // the last block is missing
        {3 * BS, 1, -ENOENT},
        {5 * BS + 100, 1000, 1000},   // exactly the valid part
        {5 * BS + 99, 10, -ENOENT},   // starts before it
        {5 * BS + 1000, 101, -ENOENT},  // ends after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(c.result, read(c.offset, c.count));
        EXPECT_EQ(c.result, store_->pread(nullptr, c.offset, c.count));  // presence only
    }
}

TEST_F(BlockCacheTest, AFailingPreadMayHaveCopiedTheEarlierPieces) {
    grow(4);
    ASSERT_EQ(0, fill_blocks(0, 0));
    std::string buf(2 * BS, 'X');
    EXPECT_EQ(-ENOENT, store_->pread(buf.data(), 0, 2 * BS));
    EXPECT_EQ(pattern_of(0), buf[0]);
    EXPECT_EQ('X', buf[BS]);
}

std::string file_bytes(uint64_t offset, uint64_t count) {
    std::string out;
    for (uint64_t i = 0; i < count; ++i) out += pattern_of(offset + i);
    return out;
}

TEST_F(BlockCacheTest, PinHoldsEveryBlockOfTheRangeUntilUnpin) {
    grow(8);
    ASSERT_EQ(0, fill_blocks(0, 2));
    PinnedRange p;
    ASSERT_EQ(100, store_->pin(BS + 10, 100, &p));
    EXPECT_EQ(1, p.count);
    EXPECT_EQ(file_bytes(BS + 10, 100), testing::bytes_of(p));
    EXPECT_EQ(-EAGAIN, fill_blocks(1, 1));  // a refill may not overwrite it
    store_->unpin(BS + 10, 100);
    EXPECT_EQ(0, fill_blocks(1, 1));

    // A range across blocks is answered in place, one piece per block.
    ASSERT_EQ(ssize_t(BS + 20), store_->pin(BS - 10, BS + 20, &p));
    EXPECT_EQ(3, p.count);
    EXPECT_EQ(file_bytes(BS - 10, BS + 20), testing::bytes_of(p));
    for (uint64_t block : {0, 1, 2}) EXPECT_EQ(-EAGAIN, fill_blocks(block, block));
    store_->unpin(BS - 10, BS + 20);
    EXPECT_EQ(0, fill_blocks(0, 2));
}

TEST_F(BlockCacheTest, ARefusedPinHoldsNothing) {
    grow(8);
    ASSERT_EQ(0, fill_blocks(0, 1));
    ASSERT_EQ(0, fill_blocks(3, 7));
    struct Case {
        uint64_t offset;
        uint64_t count;
    };
    const Case cases[] = {
        {2 * BS, 10},               // missing
        {BS - 1, BS + 2},           // valid blocks, then a missing one
        {3 * BS, (PinnedRange::kMaxPieces + 1) * BS},  // more pieces than a pin holds
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.offset);
        PinnedRange p;
        EXPECT_EQ(-ENOENT, store_->pin(c.offset, c.count, &p));
        EXPECT_EQ(0, p.count);
    }
    // No hold was left behind by the refused pins.
    EXPECT_EQ(0, fill_blocks(0, 1));
    EXPECT_EQ(0, fill_blocks(3, 7));
}

TEST_F(BlockCacheTest, DropInvalidatesEverythingAndARefillRevivesOneBlock) {
    grow(4);
    ASSERT_EQ(0, fill_blocks(0, 3));
    store_->drop("/f", "new-etag", 4 * BS);
    for (uint64_t b = 0; b < 4; ++b) EXPECT_FALSE(cached(b)) << b;
    EXPECT_EQ(std::make_pair(uint64_t{0}, 4 * BS), store_->query_refill_range(0, 4 * BS));
    ASSERT_EQ(0, fill_blocks(2, 2));
    for (uint64_t b = 0; b < 4; ++b) EXPECT_EQ(b == 2, cached(b)) << b;
    EXPECT_EQ(4u, cache_.capacity());  // stale blocks are reused, not lost
}

TEST_F(BlockCacheTest, QueryRefillRangeSpansTheMissingBlocksAndSkipsRefillsInFlight) {
    grow(10);
    ASSERT_EQ(0, fill_blocks(0, 1));
    ASSERT_EQ(0, fill_blocks(3, 4));
    ASSERT_EQ(0, fill(6 * BS, 10));  // block 6 is present but holds too little
    using Range = std::pair<uint64_t, uint64_t>;
    struct Case {
        uint64_t offset;
        uint64_t count;
        Range expected;
    };
    const Case cases[] = {
        {0, 2 * BS, {0, 0}},                  // all present
        {BS, 5 * BS, {2 * BS, 4 * BS}},       // 2 and 5 missing, 3 and 4 inside the answer
        {3 * BS, 2 * BS, {0, 0}},
        {6 * BS, 10, {0, 0}},                 // the part of block 6 asked for is there
        {6 * BS, 11, {6 * BS, BS}},
        {4 * BS + 5, 3 * BS, {5 * BS, 3 * BS}},  // blocks 5 to 7
        {0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(c.expected, store_->query_refill_range(c.offset, c.count));
    }
    // Block 2 under another reader's refill is not reported; 5 still is.
    RangeBuffer in_flight;
    in_flight.offset = 2 * BS;
    in_flight.count = BS;
    ASSERT_EQ(0, store_->acquire_write_buffer(in_flight));
    EXPECT_EQ(Range(5 * BS, BS), store_->query_refill_range(BS, 5 * BS));
    EXPECT_EQ(Range(0, 0), store_->query_refill_range(2 * BS, BS));
    store_->release_write_buffer(in_flight, true);
    EXPECT_FALSE(cached(2));  // a discarded refill leaves nothing readable
}

TEST_F(BlockCacheTest, AcquireRollsBackItsOwnLocksWhenABlockIsHeld) {
    grow(8);
    ASSERT_EQ(0, fill_blocks(0, 3));
    PinnedRange p;
    ASSERT_EQ(10, store_->pin(2 * BS, 10, &p));
    RangeBuffer rb;
    rb.offset = 0;
    rb.count = 4 * BS;
    EXPECT_EQ(-EAGAIN, store_->acquire_write_buffer(rb));
    // Blocks 0 and 1 were locked and given back without their data.
    EXPECT_FALSE(cached(0));
    EXPECT_FALSE(cached(1));
    EXPECT_TRUE(cached(2));
    EXPECT_TRUE(cached(3));
    store_->unpin(2 * BS, 10);
    EXPECT_EQ(0, fill_blocks(0, 3));
    EXPECT_EQ(4 * BS, read(0, 4 * BS));
}

TEST_F(BlockCacheTest, AcquireRefusesMoreBlocksThanARangeBufferHoldsBeforeLockingAny) {
    grow(40);
    RangeBuffer rb;
    rb.offset = 100;  // 33 blocks: the first is partial
    rb.count = 32 * BS;
    EXPECT_EQ(-ENOSPC, store_->acquire_write_buffer(rb));
    EXPECT_EQ(0, rb.iov.iovcnt());
    // Nothing was locked or marked valid.
    EXPECT_EQ(std::make_pair(uint64_t{0}, 33 * BS), store_->query_refill_range(100, 32 * BS));
    // Thirty-two blocks fit.
    EXPECT_EQ(0, fill_blocks(0, 31));
    EXPECT_EQ(32 * BS, read(0, 32 * BS));
}

TEST_F(BlockCacheTest, AcquireFailsWithNoSpaceWhenNothingCanBeEvicted) {
    grow(1);
    ASSERT_EQ(0, fill_blocks(0, 0));
    PinnedRange p;
    ASSERT_EQ(1, store_->pin(0, 1, &p));
    EXPECT_EQ(-ENOSPC, fill_blocks(1, 1));
    store_->unpin(0, 1);
    EXPECT_EQ(0, fill_blocks(1, 1));  // block 0 is evicted for it
    EXPECT_FALSE(cached(0));
    EXPECT_TRUE(cached(1));
}

// Gives back n blocks through a second handle's release; the blocks that go
// are the ones eviction picks.
class EvictionTest : public BlockCacheTest {
protected:
    void evict(uint64_t n) {
        CacheHandle* other = cache_.get("/f", "etag", 0);
        cache_.release(other, n);
    }
    std::vector<uint64_t> present(uint64_t blocks) {
        std::vector<uint64_t> out;
        for (uint64_t b = 0; b < blocks; ++b) {
            if (cached(b)) out.push_back(b);
        }
        return out;
    }
    static std::vector<uint64_t> seq(uint64_t first, uint64_t last) {
        std::vector<uint64_t> out;
        for (uint64_t b = first; b <= last; ++b) out.push_back(b);
        return out;
    }
    static std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(EvictionTest, BlocksBeforeThenAfterTheReadersRangeGoFirstAndItsOwnLast) {
    grow(31);
    ASSERT_EQ(0, fill_blocks(0, 30));
    handle_->on_read_success(10 * BS + 5, 11 * BS - 10);  // blocks 10 to 20
    evict(11);
    EXPECT_EQ(join(seq(10, 29), {}), present(31));  // 0 to 9, then the highest
    evict(9);
    EXPECT_EQ(seq(10, 20), present(31));
    evict(2);  // only covered blocks are left: the lowest goes
    EXPECT_EQ(seq(12, 20), present(31));
    EXPECT_EQ(9u, cache_.capacity());
}

TEST_F(EvictionTest, BlocksInAGapBetweenReadersGoBeforeTheReadersOwn) {
    grow(20);
    ASSERT_EQ(0, fill_blocks(0, 19));
    CacheHandle* second = cache_.get("/f", "etag", 0);
    handle_->on_read_success(2 * BS, 3 * BS);  // blocks 2 to 4
    second->on_read_success(10 * BS, 3 * BS);  // blocks 10 to 12
    evict(2 + 7);                               // 0, 1, then 19 down to 13
    EXPECT_EQ(seq(2, 12), present(20));
    evict(5);                                   // the gap 5 to 9
    EXPECT_EQ(join(seq(2, 4), seq(10, 12)), present(20));
    PinnedRange p;
    ASSERT_EQ(1, store_->pin(2 * BS, 1, &p));  // a held block is never taken
    evict(1);
    EXPECT_EQ(join({2, 4}, seq(10, 12)), present(20));
    store_->unpin(2 * BS, 1);
    cache_.release(second, 0);
}

TEST_F(EvictionTest, WithoutReadersTheHighestBlockGoesFirstAndBlockZeroLast) {
    grow(5);
    ASSERT_EQ(0, fill_blocks(0, 4));
    evict(2);
    EXPECT_EQ(seq(0, 2), present(5));
    evict(2);
    EXPECT_EQ(seq(0, 0), present(5));
}

TEST_F(EvictionTest, ARefillIntoAFullStoreEvictsByTheSameOrder) {
    grow(4);
    ASSERT_EQ(0, fill_blocks(4, 7));
    handle_->on_read_success(6 * BS, 2 * BS);  // blocks 6 and 7
    ASSERT_EQ(0, fill_blocks(0, 0));           // takes block 4, below the range
    EXPECT_EQ(std::vector<uint64_t>({0, 5, 6, 7}), present(8));
    EXPECT_EQ(4u, cache_.capacity());
}

class RetentionTest : public BlockCacheTest {
protected:
    ~RetentionTest() override {
        for (CacheHandle* h : handles_) cache_.release(h, 0);
    }
    BlockCacheHandle* reader(uint64_t first, uint64_t last) {
        auto* h = static_cast<BlockCacheHandle*>(cache_.get("/f", "etag", 0));
        h->on_read_success(first * BS, (last - first + 1) * BS);
        handles_.push_back(h);
        return h;
    }
    BlockCacheStore::RetentionManager& retention() { return store_->retention(); }
    std::vector<BlockCacheHandle*> handles_;
};

TEST_F(RetentionTest, CoverageRunsThroughAdjacentAndOverlappingRangesOnly) {
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        uint64_t block;
        bool covered;
        uint64_t end;
    };
    const Case cases[] = {
        {{}, 0, false, 0},
        {{{10, 20}, {21, 25}}, 15, true, 25},             // adjacent
        {{{10, 20}, {22, 25}}, 15, true, 20},             // a gap stops the run
        {{{10, 20}, {22, 25}}, 21, false, 0},
        {{{22, 30}, {10, 20}, {15, 23}}, 12, true, 30},   // found in a later pass
        {{{40, 50}, {30, 39}, {20, 29}, {10, 19}}, 10, true, 50},
        {{{5, 5}}, 5, true, 5},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        for (auto [first, last] : cases[i].ranges) reader(first, last);
        const auto c = retention().get_max_covered_end(cases[i].block);
        EXPECT_EQ(cases[i].covered, c.covered);
        if (c.covered) {
            EXPECT_EQ(cases[i].end, c.end);
        }
        for (CacheHandle* h : handles_) cache_.release(h, 0);
        handles_.clear();
    }
}

TEST_F(RetentionTest, RangesFollowTheirHandlesAcrossUpdatesAndRemovals) {
    BlockCacheHandle* a = reader(0, 1);
    BlockCacheHandle* b = reader(5, 6);
    BlockCacheHandle* c = reader(9, 9);
    EXPECT_EQ(0, a->retention_index);
    EXPECT_EQ(2, c->retention_index);
    a->on_read_success(3 * BS, 1);  // an update keeps its slot
    EXPECT_EQ(0, a->retention_index);
    auto bounds = retention().bounds();
    EXPECT_EQ(3u, bounds.ranges);
    EXPECT_EQ(3u, bounds.lowest_start);
    EXPECT_EQ(9u, bounds.highest_end);
    handle_->on_read_success(100, 0);  // an empty read sets no range
    EXPECT_EQ(-1, handle_->retention_index);
    // Releasing a moves the last entry (c) into its slot.
    cache_.release(a, 0);
    handles_.erase(handles_.begin());
    EXPECT_EQ(0, c->retention_index);
    EXPECT_EQ(1, b->retention_index);
    bounds = retention().bounds();
    EXPECT_EQ(2u, bounds.ranges);
    EXPECT_EQ(5u, bounds.lowest_start);
    cache_.release(b, 0);
    cache_.release(c, 0);
    handles_.clear();
    bounds = retention().bounds();
    EXPECT_EQ(0u, bounds.ranges);
    EXPECT_EQ(UINT64_MAX, bounds.lowest_start);
    EXPECT_EQ(0u, bounds.highest_end);
}

TEST_F(RetentionTest, AnExpensiveQuerySortsTheRangesByStart) {
    struct Case {
        uint64_t ranges;
        uint64_t block;
        bool sorts;
    };
    // A chain entered backwards needs one pass per range: 41 passes of 40
    // steps pass 40 * 40 / 4; 11 passes of 10 steps stay below 256.
    const Case cases[] = {{40, 0, true}, {40, 1000, false}, {10, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ranges << " ranges, block " << c.block);
        for (uint64_t k = c.ranges; k-- > 0;) reader(10 * k, 10 * k + 9);
        const auto cov = retention().get_max_covered_end(c.block);
        EXPECT_EQ(c.block == 0, cov.covered);
        if (cov.covered) {
            EXPECT_EQ(10 * c.ranges - 1, cov.end);
        }
        for (uint64_t k = 0; k < c.ranges; ++k) {
            const int64_t sorted = static_cast<int64_t>(c.ranges - 1 - k);
            EXPECT_EQ(c.sorts ? sorted : static_cast<int64_t>(k), handles_[k]->retention_index);
        }
        for (CacheHandle* h : handles_) cache_.release(h, 0);
        handles_.clear();
    }
}

TEST_F(BlockCacheTest, ExpandStopsAtTheTotalAndTheUnforcedPoolLimit) {
    EXPECT_EQ(3u, cache_.try_expand_blocks(3, 100, false));
    EXPECT_EQ(2u, cache_.try_expand_blocks(8, 5, false));
    EXPECT_EQ(5u, cache_.capacity());
    EXPECT_EQ(5u, pool_->used_blocks());
    EXPECT_EQ(0u, cache_.try_expand_blocks(8, 5, true));
    EXPECT_EQ(59u, cache_.try_expand_blocks(100, 200, false));  // the pool allows 64
    EXPECT_EQ(0u, cache_.try_expand_blocks(1, 200, false));
    EXPECT_EQ(2u, cache_.try_expand_blocks(2, 200, true));
    EXPECT_EQ(66u, pool_->used_blocks());
}

TEST_F(BlockCacheTest, ReleaseShrinksButKeepsABlockAndTheLastHandleTakesTheStore) {
    grow(3);
    ASSERT_EQ(0, fill_blocks(0, 1));  // two blocks in the table, one free buffer
    CacheHandle* second = cache_.get("/f", "etag", 0);
    EXPECT_EQ(store_, second->store);
    EXPECT_EQ(handle_->range_lock, second->range_lock);
    cache_.release(second, 5);  // 5 asked, 2 given: one stays
    EXPECT_EQ(1u, cache_.capacity());
    EXPECT_EQ(1u, pool_->used_blocks());
    CacheHandle* third = cache_.get("/f", "etag", 0);
    cache_.release(third, 5);
    EXPECT_EQ(1u, cache_.capacity());
    cache_.release(handle_, 0);  // the last handle gives back everything
    handle_ = nullptr;
    EXPECT_EQ(0u, cache_.capacity());
    EXPECT_EQ(0u, pool_->used_blocks());
    // A new store starts empty.
    handle_ = static_cast<BlockCacheHandle*>(cache_.get("/f", "etag", 0));
    store_ = static_cast<BlockCacheStore*>(handle_->store);
    EXPECT_EQ(0u, cache_.capacity());
    EXPECT_EQ(-ENOENT, store_->pread(nullptr, 0, 1));
    EXPECT_EQ(-ENOSPC, fill_blocks(0, 0));
}

}  // namespace
}  // namespace ZelFileSystem
