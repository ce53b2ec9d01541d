// The memory block cache's store: reads, pins and refills of one file's
// blocks.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/fs/read/mem_cache.h"

namespace ZelFileSystem {

namespace {

// Calls fn(index, in-block offset, piece length) for each block of the range
// in order while fn returns true; false when fn stopped the walk.
template <typename Fn>
bool for_each_block(uint64_t block_size, uint64_t offset, uint64_t count, Fn fn) {
    // With blocks of 4096, offset 5000 and count 8000 give (1, 904, 3192), (2, 0, 4096) and (3, 0,
    // 712). A count of 0 never calls fn and yields true.
    uint64_t index = offset / block_size;
    uint64_t in_block = offset % block_size;
    for (uint64_t left = count; left > 0; ++index, in_block = 0) {
        const uint64_t piece = std::min(left, block_size - in_block);
        if (!fn(index, in_block, piece)) return false;
        left -= piece;
    }
    return true;
}

// A block has a single valid span, and the piece must lie wholly inside it. A span at 904 of
// length 3192 covers 100 bytes at 1000, but nothing that starts at 0.
bool covers(const BlockInfo* block, uint64_t in_block, uint64_t piece) {
    return block->valid_offset <= in_block &&
           uint64_t{block->valid_offset} + block->valid_length >= in_block + piece;
}

}  // namespace

void BlockCacheStore::BlockPool::add(const std::vector<void*>& buffers) {
    keltan::locker<keltan::spinlock> guard(lock_);
    buffers_.insert(buffers_.end(), buffers.begin(), buffers.end());
}

void* BlockCacheStore::BlockPool::take_last() {
    keltan::locker<keltan::spinlock> guard(lock_);
    if (buffers_.empty()) return nullptr;
    void* buffer = buffers_.back();
    buffers_.pop_back();
    return buffer;
}

// Appends to out and stops early when the pool runs dry; callers learn the number taken from how
// much out grew.
void BlockCacheStore::BlockPool::take(uint64_t n, std::vector<void*>& out) {
    keltan::locker<keltan::spinlock> guard(lock_);
    for (; n > 0 && !buffers_.empty(); --n) {
        out.push_back(buffers_.back());
        buffers_.pop_back();
    }
}

uint64_t BlockCacheStore::BlockPool::size() {
    keltan::locker<keltan::spinlock> guard(lock_);
    return buffers_.size();
}

BlockCacheStore::BlockCacheStore(uint64_t block_size) : meta_(new MetaStore(this)), block_size_(block_size) {}

BlockCacheStore::~BlockCacheStore() {
    delete meta_;
}

// On -ENOSPC *out is left as it was.
int BlockCacheStore::alloc_block(BlockInfo** out) {
    void* buffer = free_blocks_.take_last();
    if (!buffer) return -ENOSPC;
    *out = new BlockInfo(buffer);
    return 0;
}

// No common lock is taken here for the two counts, so a block that moves between them meanwhile
// may be missed or counted twice.
uint64_t BlockCacheStore::total_blocks() {
    return meta_->size() + free_blocks_.size();
}

// All or nothing in its result: one block that is absent, not lockable or only partly valid gives
// -ENOENT, though earlier pieces may already be in buf. A null buf only checks that the range is
// present. Each block is locked just for its own copy, not the range as a whole.
ssize_t BlockCacheStore::pread(void* buf, uint64_t offset, uint64_t count) {
    auto* out = static_cast<char*>(buf);
    const bool whole = for_each_block(block_size_, offset, count, [&](uint64_t index, uint64_t in_block, uint64_t piece) {
        BlockInfo* block;
        if (meta_->get_and_lock_block(index, &block, BlockLockType::READ) != 0) return false;
        const bool valid = covers(block, in_block, piece);
        if (valid && out) {
            memcpy(out, static_cast<char*>(block->buffer) + in_block, piece);
            out += piece;
        }
        block->lock.read_unlock();
        return valid;
    });
    return whole ? static_cast<ssize_t>(count) : -ENOENT;
}

// On success the read locks stay held, so the pieces in out remain readable until unpin is called
// with the same offset and count. On failure nothing stays locked and out is empty.
ssize_t BlockCacheStore::pin(uint64_t offset, uint64_t count, PinnedRange* out) {
    out->count = 0;
    const bool whole = for_each_block(block_size_, offset, count, [&](uint64_t index, uint64_t in_block, uint64_t piece) {
        // Tested before the lock is taken, so a range with too many pieces leaves no extra lock to
        // undo.
        if (out->count == PinnedRange::kMaxPieces) return false;
        BlockInfo* block;
        if (meta_->get_and_lock_block(index, &block, BlockLockType::READ) != 0) return false;
        if (!covers(block, in_block, piece)) {
            block->lock.read_unlock();
            return false;
        }
        // One piece is added per locked block, which lets the undo loop use the count as the
        // number of locks held.
        out->add(static_cast<char*>(block->buffer) + in_block, piece);
        return true;
    });
    if (whole) return static_cast<ssize_t>(count);
    // The blocks held so far are the first ones of the range, in order.
    for (int i = 0; i < out->count; ++i) meta_->read_unlock_block(offset / block_size_ + uint64_t(i));
    out->count = 0;
    return -ENOENT;
}

// Finds the blocks again from the numbers alone, so the range must be exactly one that pin
// accepted.
void BlockCacheStore::unpin(uint64_t offset, uint64_t count) {
    for_each_block(block_size_, offset, count, [&](uint64_t index, uint64_t, uint64_t) {
        meta_->read_unlock_block(index);
        return true;
    });
}

// Gives one block-aligned span from the first missing block to the last, including present blocks
// in between. With blocks of 4096 and blocks 1 and 3 of 0..3 missing, the result is {4096, 12288}.
// A length of 0 means that there is nothing to fetch.
std::pair<uint64_t, uint64_t> BlockCacheStore::query_refill_range(uint64_t offset, uint64_t count) {
    bool missing = false;
    uint64_t first = 0;
    uint64_t last = 0;
    for_each_block(block_size_, offset, count, [&](uint64_t index, uint64_t in_block, uint64_t piece) {
        BlockInfo* block;
        const int r = meta_->get_and_lock_block(index, &block, BlockLockType::READ);
        if (r == -EAGAIN) return true;  // being refilled by somebody else
        bool present = r == 0 && covers(block, in_block, piece);
        if (r == 0) block->lock.read_unlock();
        if (!present) {
            if (!missing) first = index;
            missing = true;
            last = index;
        }
        return true;
    });
    if (!missing) return {0, 0};
    return {first * block_size_, (last - first + 1) * block_size_};
}

// The arguments are ignored: whatever they name, the generation of the whole store moves on.
void BlockCacheStore::drop(std::string_view, std::string_view, uint64_t) {
    meta_->bump_generation();
}

// Write-locks every block of the range and lists their memory in rb.iov for the caller to fill.
// After success the locks stay held until release_write_buffer; after an error none of them is.
int BlockCacheStore::acquire_write_buffer(RangeBuffer& rb) {
    // An empty range must leave here, as count - 1 below would wrap.
    if (rb.count == 0) return 0;
    const uint64_t first = rb.offset / block_size_;
    const uint64_t last = (rb.offset + rb.count - 1) / block_size_;
    // Every locked block needs an entry of its own: a block without one would
    // be marked valid while nothing fills it.
    const uint64_t room = rb.iov.capacity() - rb.iov.end_index();
    if (last - first + 1 > room) return -ENOSPC;
    int r = 0;
    for_each_block(block_size_, rb.offset, rb.count, [&](uint64_t index, uint64_t in_block, uint64_t piece) {
        BlockInfo* block;
        r = meta_->get_and_lock_block(index, &block, BlockLockType::WRITE);
        if (r != 0) {
            // If the very first block fails, nothing is locked yet, and index - 1 would lie before
            // the range or wrap at block 0.
            if (index > first) meta_->write_unlock_blocks(first, index - 1, true);
            return false;
        }
        rb.iov.push_back({static_cast<char*>(block->buffer) + in_block, piece});
        // Set before the data arrives; the write lock keeps readers away until the release. The
        // new span replaces the old one, so bytes outside this piece no longer count as valid.
        block->valid_offset = static_cast<uint32_t>(in_block);
        block->valid_length = static_cast<uint32_t>(piece);
        return true;
    });
    return r;
}

// Works out the blocks from rb again, so offset and count must be unchanged since the acquire.
// Pass discard when the blocks were not filled.
void BlockCacheStore::release_write_buffer(RangeBuffer& rb, bool discard) {
    if (rb.count == 0) return;
    meta_->write_unlock_blocks(rb.offset / block_size_, (rb.offset + rb.count - 1) / block_size_, discard);
}

// Takes free buffers first and evicts only for the rest: with n = 10 and 6 free, 4 are asked of
// evict. Both vectors may hold entries on entry, so only their growth is counted. An evicted block
// shows up twice, its record in records and its memory in buffers.
void BlockCacheStore::shrink(uint64_t n, std::vector<void*>& buffers, std::vector<BlockInfo*>& records) {
    const size_t before = buffers.size();
    free_blocks_.take(n, buffers);
    const size_t records_before = records.size();
    meta_->evict(n - (buffers.size() - before), records);
    for (size_t k = records_before; k < records.size(); ++k) buffers.push_back(records[k]->buffer);
}

// Like shrink without a bound: the caller receives all free buffers, then the records and memory
// of the blocks in use.
void BlockCacheStore::drain(std::vector<void*>& buffers, std::vector<BlockInfo*>& records) {
    free_blocks_.take(UINT64_MAX, buffers);
    const size_t records_before = records.size();
    meta_->drain(records);
    for (size_t k = records_before; k < records.size(); ++k) buffers.push_back(records[k]->buffer);
}

}  // namespace ZelFileSystem
