#pragma once
// Bounded lock-free queues between OS threads, and a channel that puts a
// keltan thread to sleep on an empty queue without making senders pay for it:
// a sender touches the receiver's semaphore only when a receiver has said
// that it is idle.

#include <sched.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "keltan/thread/clock.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"

namespace keltan::common {

inline constexpr size_t CACHE_LINE_BYTES = 64;

// The pause of a sender that found the ring full: gives up the OS thread's
// time slice, so the receiver's OS thread may run.
struct ThreadPause {
    void operator()() const { sched_yield(); }
};

// The two indexes of a ring, each on a cache line of its own so that the
// sending and the receiving side do not share one. Both count freely: tail
// is the number of items ever pushed, head the number ever popped.
class RingIndexes {
public:
    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    uint64_t size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

protected:
    alignas(CACHE_LINE_BYTES) std::atomic<uint64_t> tail_{0};
    alignas(CACHE_LINE_BYTES) std::atomic<uint64_t> head_{0};
};

// One producer, one consumer. Item k lives in slot k mod N, so the ring
// holds N items.
template <typename T, size_t N>
class LockfreeSPSCRingQueue : public RingIndexes {
    static_assert(std::has_single_bit(N), "the slot count must be a power of two");

public:
    using value_type = T;
    static constexpr size_t capacity = N;

    bool try_push(const T& item) {
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) == N) return false;
        slots_[t & (N - 1)] = item;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }
    bool try_pop(T& item) {
        const uint64_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return false;
        item = slots_[h & (N - 1)];
        head_.store(h + 1, std::memory_order_release);
        return true;
    }

private:
    alignas(CACHE_LINE_BYTES) T slots_[N]{};
};

// Any number of producers and consumers. Position p uses slot p mod N in turn
// t = p / N; the slot's sequence is 2t while free for that turn, 2t + 1 while
// it holds the item, and 2t + 2 (free for turn t + 1) once it is read.
template <typename T, size_t N>
class LockfreeMPMCRingQueue : public RingIndexes {
    static_assert(std::has_single_bit(N), "the slot count must be a power of two");
    static constexpr uint64_t MASK = N - 1;
    static constexpr int TURN_SHIFT = std::countr_zero(N);

public:
    using value_type = T;
    static constexpr size_t capacity = N;

    bool try_push(const T& item) {
        uint64_t p = tail_.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t free_seq = 2 * (p >> TURN_SHIFT);
            if (seq_[p & MASK].load(std::memory_order_acquire) == free_seq) {
                if (tail_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                    items_[p & MASK] = item;
                    seq_[p & MASK].store(free_seq + 1, std::memory_order_release);
                    return true;
                }
                continue;
            }
            const uint64_t h = head_.load(std::memory_order_acquire);
            const uint64_t t = tail_.load(std::memory_order_relaxed);
            if (t == p && t != h && ((t ^ h) & MASK) == 0) return false;
            p = t;
        }
    }
    bool try_pop(T& item) {
        uint64_t p = head_.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t full_seq = 2 * (p >> TURN_SHIFT) + 1;
            const uint64_t s = seq_[p & MASK].load(std::memory_order_acquire);
            if (s == full_seq) {
                if (head_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                    item = items_[p & MASK];
                    seq_[p & MASK].store(full_seq + 1, std::memory_order_release);
                    return true;
                }
                continue;
            }
            // Not yet written for this turn: empty, or its producer is still
            // writing it; the producer's wake-up follows its write.
            if (s < full_seq) return false;
            p = head_.load(std::memory_order_relaxed);
        }
    }

private:
    alignas(CACHE_LINE_BYTES) std::atomic<uint64_t> seq_[N]{};
    T items_[N]{};
};

// Senders on any OS thread; receivers are keltan threads. A receiver that
// finds the ring empty yields its vCPU for a bounded number of turns and time,
// then sleeps on the semaphore in slices, so a burst is taken without a pass
// through the semaphore and a lost wake-up costs at most one slice.
template <typename Ring>
class RingChannel {
public:
    using Item = typename Ring::value_type;
    static constexpr uint64_t SLEEP_SLICE_US = 100000;

    RingChannel() = default;
    RingChannel(uint64_t yield_turns, uint64_t yield_usec)
        : max_yield_turn(yield_turns), max_yield_usec(yield_usec) {}
    RingChannel(const RingChannel&) = delete;
    RingChannel& operator=(const RingChannel&) = delete;

    // Appends `item`; while the ring is full, calls Pause() and tries again.
    template <typename Pause = ThreadPause>
    void send(const Item& item) {
        while (!ring_.try_push(item)) Pause{}();
        // A read-modify-write, not a fence and a load: it pairs with the
        // receiver's increment of idle_receivers_ in that counter's own order
        // (which ThreadSanitizer understands), so either the receiver sees the
        // item on its next look, or we see it idle here.
        wake_idle_receiver(idle_receivers_.fetch_add(0, std::memory_order_seq_cst));
    }

    // The next item; blocks the calling keltan thread while the ring is empty.
    Item receive() {
        Item item;
        if (ring_.try_pop(item)) return item;
        thread_yield();
        idle_receivers_.fetch_add(1, std::memory_order_seq_cst);
        IdleMark idle{idle_receivers_};
        for (;;) {
            const uint64_t yield_deadline = yield_deadline_from_now();
            for (uint64_t turns = max_yield_turn;; --turns) {
                if (ring_.try_pop(item)) return item;
                if (yield_deadline == 0 || turns == 0 ||
                    now.load(std::memory_order_relaxed) >= yield_deadline)
                    break;
                thread_yield();
            }
            sleep_one_slice();
        }
    }

    bool empty() const { return ring_.empty(); }
    uint64_t size() const { return ring_.size(); }

    // How often and for how long (microseconds; 0 = not at all) an idle
    // receiver yields before it sleeps.
    uint64_t max_yield_turn = 1024;
    uint64_t max_yield_usec = 1024;

private:
    // Lowers the idle count on every way out of an idle receive.
    struct IdleMark {
        std::atomic<uint64_t>& count;
        ~IdleMark() { count.fetch_sub(1, std::memory_order_relaxed); }
    };

    // Posts one unit when more receivers are idle than wake-ups are on their
    // way, so idle periods do not pile units up in the semaphore.
    void wake_idle_receiver(uint64_t idle) {
        if (idle == 0) return;
        uint64_t pending = pending_wakeups_.load(std::memory_order_relaxed);
        for (;;) {
            if (pending < idle) {
                if (pending_wakeups_.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed)) {
                    sem_.signal(1);
                    return;
                }
                continue;
            }
            const uint64_t again = idle_receivers_.load(std::memory_order_relaxed);
            if (again <= idle) return;
            idle = again;
        }
    }

    // 0 when the receiver does not yield at all.
    uint64_t yield_deadline_from_now() const {
        if (max_yield_usec == 0) return 0;
        const uint64_t t = now.load(std::memory_order_relaxed);
        return max_yield_usec > UINT64_MAX - t ? UINT64_MAX : t + max_yield_usec;
    }

    void sleep_one_slice() {
        const Timeout slice(SLEEP_SLICE_US);
        for (;;) {
            if (sem_.wait_interruptible(1, slice) == 0) {
                pending_wakeups_.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            if (errno == ETIMEDOUT || errno == ESHUTDOWN) return;
        }
    }

    Ring ring_;
    semaphore sem_;
    std::atomic<uint64_t> idle_receivers_{0};
    std::atomic<uint64_t> pending_wakeups_{0};
};

}  // namespace keltan::common
