/*
 * Watches the reads of one file, recognises sequential streams and loads the chunks ahead of them
 * into the cache in the background. Each read enters do_prefetch, which updates the stream state
 * under mutex_, corrects the prefetch position and schedules a batch. A batch thread waits for
 * semaphore units and starts one thread per chunk, which refills it and takes it off the in-flight
 * set. These threads hold a plain pointer to the object, so the destructor waits until that set is
 * empty.
 */
#include "src/fs/read/prefetch.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "keltan/thread/thread.h"
#include "src/common/zelfs_log.h"
#include "src/fs/waits.h"
#include "src/fs/read/zel_cached_reader.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

constexpr uint64_t kPrefetchTaskStackSize = 8ull << 20;
constexpr uint64_t kWaitStepUs = 3000;

// With unit 4096, 5000 becomes 8192. If the next multiple would overflow, the result is the
// largest multiple that fits, which can be below value. The unit must not be 0.
uint64_t round_up(uint64_t value, uint64_t unit) {
    const uint64_t down = value / unit * unit;
    if (down == value) return value;
    return down > UINT64_MAX - unit ? UINT64_MAX / unit * unit : down + unit;
}

// Serves both thread kinds: a batch with its list of chunks, or a single chunk with its permit. It
// lives on the heap and belongs to the thread that gets it, or to the starter if the start fails.
template <typename Reader>
struct PrefetchTask {
    EnableFilePrefetching<Reader>* prefetcher;
    std::vector<uint32_t> chunks;
    bool permitted = false;  // a chunk task holds a unit of the refill semaphore
};

// Starts fn(arg) on a keltan thread moved to the next background store vCPU.
bool start_on_store_vcpu(ZelFs* fs, void* (*fn)(void*), void* arg) {
    keltan::thread* th = keltan::thread_create(fn, arg, kPrefetchTaskStackSize);
    // On false fn never runs, so the caller still owns arg.
    if (!th) return false;
    keltan::thread_migrate(th, fs->obj_store_env()->get_obj_store_env_next().vcpu);
    return true;
}

}  // namespace

template <typename Reader>
EnableFilePrefetching<Reader>::EnableFilePrefetching(ZelFs* fs)
    : fs_(fs),
      prefetch_chunk_size(fs->options().prefetch_chunk_size),
      prefetch_capacity(fs->options().prefetch_chunk_size) {}

template <typename Reader>
EnableFilePrefetching<Reader>::~EnableFilePrefetching() {
    wait_prefetch_done();
}

template <typename Reader>
size_t EnableFilePrefetching<Reader>::in_flight_count() {
    std::lock_guard lock(in_flight_lock);
    return in_flight_chunks.size();
}

// A chunk that still queues for a semaphore unit is reported as not in flight, since its fetch may
// start much later.
template <typename Reader>
bool EnableFilePrefetching<Reader>::is_chunk_in_flight(int64_t offset) {
    const uint32_t c = uint32_t(offset / prefetch_chunk_size);
    std::lock_guard lock(in_flight_lock);
    return in_flight_chunks.contains(c) && !waiting_for_slot.contains(c);
}

// A window of 0 never counts as too far. With a window of 64 MiB and reads up to 10 MiB, a
// position of 74 MiB or more does.
template <typename Reader>
bool EnableFilePrefetching<Reader>::is_prefetch_too_far_ahead() const {
    const uint64_t w = prefetch_window_size.load();
    if (w == 0 || next_prefetch_off <= last_read_end) return false;
    return uint64_t(next_prefetch_off - last_read_end) >= w;
}

// Returns the offset that stands for the reader's place and whether its stream counts as
// sequential.
template <typename Reader>
ReadPlace EnableFilePrefetching<Reader>::do_prefetch(int64_t file_size, int64_t offset, uint64_t count) {
    lock_until_held(mutex_);
    std::lock_guard lock(mutex_, std::adopt_lock);
    const int64_t end = offset + int64_t(count);
    const bool large = int64_t(prefetch_chunk_size) < file_size;
    // A read that ends where the last one did is not counted again and leaves the stream as it is.
    if (end == last_read_end) {
        return {offset, large && seq_read_count >= uint32_t(std::max(fs_->options().seq_read_detect_count, 0))};
    }
    if (!large) return prefetch_small_file(file_size, offset);
    const int64_t span = read_ahead_span(fs_->kernel_read_ahead.load());
    // A stream through a ring follows the front of its reads: the kernel
    // may have two read-aheads in flight, whose requests reach the workers
    // in any order, and a late one must neither pull the prefetch position
    // back over what the ring has recycled nor move the ring's retention
    // behind the front.
    const bool ring = derived()->streams_through_ring(uint64_t(file_size));
    const int64_t behind = ring ? 2 * span : span;
    // Small jumps still belong to the stream. With a span of 1 MiB and the last end at 100 MiB,
    // offsets from 99 to 101 MiB continue it, and through a ring from 98 MiB on.
    if (last_read_end + span < offset || offset + behind < last_read_end) {
        seq_read_count = 0;
        reset_prefetch(file_size, offset);
        last_read_end = end;
        front_offset = offset;
        // With a detect count of 0 or less, even the first read of a new stream goes on to
        // prefetch.
        if (fs_->options().seq_read_detect_count > 0) return {offset, false};
    } else {
        // The read that began the stream left the count at 0, so a detect count of 2 is met by the
        // third read.
        const bool detected = int32_t(++seq_read_count) >= fs_->options().seq_read_detect_count;
        if (ring && end < last_read_end) return {front_offset, detected};
        last_read_end = end;
        front_offset = offset;
        if (!detected) return {offset, false};
    }
    // Correct the position first, as scheduling starts from it.
    adjust_next_prefetch_off(file_size, offset);
    schedule_prefetch(file_size);
    return {offset, true};
}

// Runs under the mutex_ that do_prefetch holds, so other reads of this file entering there wait
// for the fetch. Its result is not looked at: the read goes on either way.
template <typename Reader>
ReadPlace EnableFilePrefetching<Reader>::prefetch_small_file(int64_t file_size, int64_t offset) {
    if (offset != 0) return {offset, false};
    // A small file read from its start is fetched whole before this read
    // goes on, which then finds it in the cache.
    derived()->try_expand_prefetch_window(uint64_t(file_size));
    if (!derived()->has_enough_space(uint64_t(file_size))) return {offset, false};
    fs_->call_store([&](IObjStore* store) { return do_prefetch_range(store, 0, uint64_t(file_size)); });
    return {offset, false};
}

// Starts at the next chunk border and with a batch of one chunk again. With 4 MiB chunks and
// offset 5 MiB, the position becomes 8 MiB and reset_chunk 1; the rest of chunk 1 is left to the
// reads.
template <typename Reader>
void EnableFilePrefetching<Reader>::reset_prefetch(int64_t file_size, int64_t offset) {
    prefetch_started = false;
    prefetch_capacity = prefetch_chunk_size;
    reset_chunk = uint32_t(offset / prefetch_chunk_size);
    next_prefetch_off = std::min<int64_t>(round_up(offset, prefetch_chunk_size), file_size);
    ZLOG_DEBUG("prefetching reset file: `, next_prefetch_off: `, offset: `", derived()->get_path(),
               next_prefetch_off, offset);
}

// Resets in two cases: the position is further ahead of the read than the prefetch buffer reaches,
// as after a jump back, or the reads have overtaken it.
template <typename Reader>
void EnableFilePrefetching<Reader>::adjust_next_prefetch_off(int64_t file_size, int64_t offset) {
    const uint64_t w = prefetch_window_size.load();
    if (w / 2 >= prefetch_chunk_size && offset + int64_t(get_prefetch_buffer_size(w)) < next_prefetch_off) {
        reset_prefetch(file_size, offset);
        return;
    }
    if (prefetch_started && next_prefetch_off < offset) reset_prefetch(file_size, offset);
}

// The batch is bounded by free task slots, the rest of the file, the growing capacity and half the
// window. With 4 MiB chunks, a 64 MiB window, 4 tasks per file, 1 in flight and capacity 8 MiB,
// far from the file's end, it is min(12, 8, 32) = 8 MiB, or 2 chunks.
template <typename Reader>
void EnableFilePrefetching<Reader>::schedule_prefetch(int64_t file_size) {
    if (next_prefetch_off >= file_size) return;
    // Another version took the file's object: until the reader adopts one,
    // what read-ahead fetched would be thrown away.
    if (derived()->adopted_version_gone()) return;
    derived()->try_expand_prefetch_window(uint64_t(file_size - next_prefetch_off));
    const uint64_t half = prefetch_window_size.load() / 2;
    if (half < prefetch_chunk_size) return;
    // The first batch after a reset skips the distance test.
    if (prefetch_started && is_prefetch_too_far_ahead()) return;
    prefetch_started = true;
    const uint64_t start = uint64_t(next_prefetch_off);
    const uint64_t in_flight = in_flight_count();
    const uint64_t per_file = uint64_t(std::max<int32_t>(fs_->options().prefetch_concurrency_per_file, 0));
    const uint64_t max_tasks = std::min(per_file, half / prefetch_chunk_size);
    if (in_flight >= max_tasks) return;
    const uint64_t bytes = std::min({(max_tasks - in_flight) * prefetch_chunk_size, uint64_t(file_size) - start,
                                     prefetch_capacity, half});
    // Moves on by bytes, not whole chunks, so a short tail brings the position to the file's end
    // and later calls stop at the first test.
    next_prefetch_off += int64_t(bytes);
    const uint64_t n = bytes / prefetch_chunk_size;
    // A tail shorter than a chunk is left to the reads themselves.
    if (n == 0) return;
    std::vector<uint32_t> chunks;
    {
        std::lock_guard lock(in_flight_lock);
        const uint32_t first = uint32_t(start / prefetch_chunk_size);
        for (uint32_t c = first; c < first + n; ++c) {
            // After a reset the position may cross chunks still being fetched; the set refuses
            // those, so none is fetched twice at once.
            if (in_flight_chunks.insert(c).second) chunks.push_back(c);
        }
    }
    // Each batch may be twice the last, up to one chunk per allowed task: 4, 8, then 16 MiB with 4
    // tasks of 4 MiB.
    prefetch_capacity = std::min(2 * prefetch_capacity, per_file * prefetch_chunk_size);
    if (!chunks.empty()) start_prefetch_task(std::move(chunks));
}

template <typename Reader>
void EnableFilePrefetching<Reader>::start_prefetch_task(std::vector<uint32_t> chunks) {
    auto* task = new PrefetchTask<Reader>{this, std::move(chunks)};
    if (start_on_store_vcpu(fs_, &prefetch_tsk, task)) return;
    ZLOG_ERROR("fail to start a prefetch task, errno `", errno);
    // Without this the chunks would stay in the set and wait_prefetch_done would never return.
    for (uint32_t c : task->chunks) finish_chunk(c);
    delete task;
}

template <typename Reader>
void* EnableFilePrefetching<Reader>::prefetch_tsk(void* arg) {
    auto* task = static_cast<PrefetchTask<Reader>*>(arg);
    EnableFilePrefetching* self = task->prefetcher;
    ZelFs* fs = self->fs_;
    // Once the last chunk thread runs, the reader may go at any moment:
    // nothing of it is touched after that.
    const std::vector<uint32_t>& chunks = task->chunks;
    bool waited = false;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const uint32_t c = chunks[i];
        // Tried without waiting first, so chunks are marked as waiting only if the semaphore
        // really is exhausted.
        bool permitted = take_semaphore_unit(fs->prefetch_sem(), keltan::Timeout(0));
        if (!permitted) {
            // This chunk and those after it wait, maybe long.
            if (!waited) self->mark_waiting_for_slot(&chunks[i], chunks.size() - i, true);
            waited = true;
            // If this returns false the chunk is fetched all the same, and the flag keeps it from
            // giving back a unit it never took.
            permitted = take_semaphore_unit(fs->prefetch_sem());
        }
        // The first wait marked all remaining chunks, so each is unmarked at its turn, even if its
        // own unit came at once.
        if (waited) self->mark_waiting_for_slot(&c, 1, false);
        auto* one = new PrefetchTask<Reader>{self, {c}, permitted};
        if (!start_on_store_vcpu(fs, &do_prefetch_tsk, one)) {
            ZLOG_ERROR("fail to start a prefetch chunk task, errno `", errno);
            delete one;
            if (permitted) fs->prefetch_sem()->signal(1);
            // Comes last: until this call the chunk's entry in the set keeps the reader waiting
            // for us.
            self->finish_chunk(c);
        }
    }
    delete task;
    return nullptr;
}

template <typename Reader>
void* EnableFilePrefetching<Reader>::do_prefetch_tsk(void* arg) {
    auto* task = static_cast<PrefetchTask<Reader>*>(arg);
    EnableFilePrefetching* self = task->prefetcher;
    const uint32_t c = task->chunks.front();
    const bool permitted = task->permitted;
    delete task;
    ZelFs* fs = self->fs_;
    // Looked up inside the thread, since the store depends on the vCPU it was moved to.
    IObjStore* store = fs->obj_store_env()->store_of_current_vcpu();
    self->do_prefetch_range(store, uint64_t(c) * self->prefetch_chunk_size, self->prefetch_chunk_size);
    if (permitted) fs->prefetch_sem()->signal(1);
    // The unit goes back first; once the last chunk leaves the set, the reader may be destroyed,
    // so self is not used afterwards.
    self->finish_chunk(c);
    return nullptr;
}

template <typename Reader>
void EnableFilePrefetching<Reader>::mark_waiting_for_slot(const uint32_t* chunks, size_t n, bool waiting) {
    std::lock_guard lock(in_flight_lock);
    for (size_t i = 0; i < n; ++i) {
        if (waiting) {
            waiting_for_slot.insert(chunks[i]);
        } else {
            waiting_for_slot.erase(chunks[i]);
        }
    }
}

template <typename Reader>
void EnableFilePrefetching<Reader>::finish_chunk(uint32_t chunk) {
    std::lock_guard lock(in_flight_lock);
    in_flight_chunks.erase(chunk);
}

// Widens the range to the alignment at both ends and refills it piece by piece: with 1 MiB
// alignment, 1 MiB at 1.5 MiB becomes 1 to 3 MiB. An error is returned even if earlier pieces
// succeeded; a short piece ends the walk with the bytes done so far.
template <typename Reader>
ssize_t EnableFilePrefetching<Reader>::do_prefetch_range(IObjStore* store, uint64_t offset, uint64_t count) {
    const uint64_t a = derived()->get_prefetch_alignment();
    uint64_t from = offset / a * a;
    const uint64_t end = count > UINT64_MAX - offset ? UINT64_MAX : offset + count;
    uint64_t left = round_up(end, a) - from;
    ssize_t done = 0;
    while (left > 0) {
        const uint64_t piece = std::min(left, kMaxPrefetchPiece);
        left -= piece;
        const ssize_t r = derived()->bg_try_refill_range(store, from, piece);
        if (r < 0) return r;
        done += r;
        if (uint64_t(r) < piece) return done;
        from += uint64_t(r);
    }
    return done;
}

// A miss behind the prefetch position suggests that a fetched block has been dropped, so
// prefetching restarts near it. Misses that have another cause are sorted out first.
template <typename Reader>
void EnableFilePrefetching<Reader>::detect_eviction_on_cache_miss(int64_t file_size, int64_t offset) {
    lock_until_held(mutex_);
    std::lock_guard lock(mutex_, std::adopt_lock);
    if (offset >= next_prefetch_off) return;
    // A late request of a stream through a ring may find its blocks
    // recycled: the stream ahead of it is whole.
    if (offset < front_offset && derived()->streams_through_ring(uint64_t(file_size))) return;
    const uint32_t c = uint32_t(offset / prefetch_chunk_size);
    // This chunk was skipped by the reset itself: after one at 5 MiB with 4 MiB chunks, a miss at
    // 6 MiB is expected.
    if (c == reset_chunk) return;
    {
        // Taken inside mutex_, the same order as in scheduling; the reverse order elsewhere could
        // deadlock.
        std::lock_guard in_flight(in_flight_lock);
        if (in_flight_chunks.contains(c)) return;
    }
    ZLOG_DEBUG("eviction detected at offset `, next_prefetch_off: `", offset, next_prefetch_off);
    reset_prefetch(file_size, offset);
}

// Polls until the set is empty. Chunks that queue for a unit are in it too, so this also waits for
// fetches not yet begun.
template <typename Reader>
void EnableFilePrefetching<Reader>::wait_prefetch_done() {
    while (in_flight_count() != 0) pause_us(kWaitStepUs);
}

// The template bodies are in this source file, so a further reader type needs its own line here to
// link.
template class EnableFilePrefetching<ZelCachedReader>;

}  // namespace ZelFileSystem
