#pragma once
// Sequential-read detection and read-ahead for one open file. The reader
// that derives from this sees every read first: after a few reads that
// follow each other, whole chunks ahead of the reader are refilled into the
// file's cache by keltan threads on the background store vCPUs, bounded per
// file by half the reader's window and across files by the refill semaphore.
// The reader decides the window (try_expand_prefetch_window) and does the
// refills (bg_try_refill_range); its close and destructor wait for the
// chunks in flight.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "keltan/thread/mutex.h"
#include "keltan/thread/spinlock.h"

namespace ZelFileSystem {

class ZelFs;
class IObjStore;

// The cache a reader keeps for a window w: one and a half windows.
inline uint64_t get_prefetch_buffer_size(uint64_t w) { return w / 2 + (w & ~uint64_t(1)); }
// The window that a buffer of b bytes carries: two thirds of it, even.
inline uint64_t get_prefetch_window_size(uint64_t b) { return (b / 3 * 2 + b % 3 * 2 / 3) & ~uint64_t(1); }

// Reads closer than this to where the last one ended count as sequential,
// or closer than the kernel's read-ahead when that is larger: the kernel
// splits one reader's read-ahead into requests that the workers serve in any
// order.
inline constexpr int64_t kNearReadDistance = 2 << 20;
// The largest refill one prefetch step asks for: it must fit the entries of
// one range buffer.
inline constexpr uint64_t kMaxPrefetchPiece = 16 << 20;

// How far apart one sequential reader's requests may arrive: the kernel's
// read-ahead (given, 0 when it is the kernel's default), never less than
// kNearReadDistance.
inline int64_t read_ahead_span(uint64_t kernel_read_ahead) {
    return std::max(kNearReadDistance, int64_t(kernel_read_ahead));
}

// Where a read stands in its file's reading, as the prefetcher sees it.
struct ReadPlace {
    // Where the reader reads on from: the offset of the read at the front of
    // its stream (the read's own, but for a late request of a ring's stream).
    int64_t front;
    // The read continues a sequential stream.
    bool sequential;
};

template <typename Reader>
class EnableFilePrefetching {
public:
    explicit EnableFilePrefetching(ZelFs* fs);
    ~EnableFilePrefetching();
    EnableFilePrefetching(const EnableFilePrefetching&) = delete;
    EnableFilePrefetching& operator=(const EnableFilePrefetching&) = delete;

    // A read of [offset, offset + count) of a file of file_size bytes is about
    // to be served; count is already cut at the file size.
    ReadPlace do_prefetch(int64_t file_size, int64_t offset, uint64_t count);
    // A foreground read missed the cache at offset.
    void detect_eviction_on_cache_miss(int64_t file_size, int64_t offset);
    // Makes sure [offset, offset + count), widened to the reader's alignment,
    // is cached, in refills of at most kMaxPrefetchPiece: bytes or -errno.
    ssize_t do_prefetch_range(IObjStore* store, uint64_t offset, uint64_t count);
    // Returns once no chunk of this file is being fetched.
    void wait_prefetch_done();

    uint64_t prefetch_window() const { return prefetch_window_size.load(); }
    uint64_t next_prefetch_offset() const { return next_prefetch_off; }
    size_t in_flight_count();
    // A chunk task is fetching the chunk that holds offset: it has its
    // refill slot, or is about to.
    bool is_chunk_in_flight(int64_t offset);
    // The prefetch position is a full window ahead of the last read.
    bool is_prefetch_too_far_ahead() const;

protected:
    // A file of one chunk or less read from its start is fetched whole.
    ReadPlace prefetch_small_file(int64_t file_size, int64_t offset);
    void reset_prefetch(int64_t file_size, int64_t offset);
    void adjust_next_prefetch_off(int64_t file_size, int64_t offset);
    void schedule_prefetch(int64_t file_size);
    // Hands the chunks to a dispatcher thread on a background vCPU.
    void start_prefetch_task(std::vector<uint32_t> chunks);
    static void* prefetch_tsk(void* task);
    static void* do_prefetch_tsk(void* task);
    void finish_chunk(uint32_t chunk);
    // The chunks wait for a refill slot (behind other files' chunks, which
    // may be stalled), or no longer.
    void mark_waiting_for_slot(const uint32_t* chunks, size_t n, bool waiting);

    Reader* derived() { return static_cast<Reader*>(this); }

    ZelFs* fs_;
    keltan::mutex mutex_;
    int64_t last_read_end = 0;
    // The offset of the read that ended at last_read_end.
    int64_t front_offset = 0;
    uint32_t seq_read_count = 0;
    bool prefetch_started = false;
    // Written under mutex_ by the reader's window growth, read without it.
    std::atomic<uint64_t> prefetch_window_size{0};
    uint64_t prefetch_chunk_size;
    int64_t next_prefetch_off = 0;
    uint64_t prefetch_capacity;
    keltan::spinlock in_flight_lock;
    std::unordered_set<uint32_t> in_flight_chunks;
    // Of in_flight_chunks, those whose task waits for a slot: reads fetch
    // their own blocks rather than wait for them.
    std::unordered_set<uint32_t> waiting_for_slot;
    uint32_t reset_chunk = 0;
};

}  // namespace ZelFileSystem
