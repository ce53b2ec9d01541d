#pragma once
// The lock between a cache store's media reads and writes (shared, on every
// call, often from several vCPUs at once) and the pool's truncation of the
// store's file (exclusive, rare). A shared hold is one atomic operation; the
// exclusive side bars new holders and yields until the shared ones are gone,
// and shared holders yield while it is held. A runtime mutex here would make
// concurrent readers of one store queue on it.

#include <atomic>
#include <cstdint>

#include "keltan/thread/thread.h"

namespace keltan::fs {

class EvictLock {
public:
    static constexpr int RLOCK = 4096;
    static constexpr int WLOCK = 8192;

    // 0 when held; the modes of keltan::rwlock.
    int lock(int mode) {
        if (mode == RLOCK) {
            for (;;) {
                int64_t s = state_.load(std::memory_order_relaxed);
                if (!(s & kExclusive) && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return 0;
                keltan::thread_yield();
            }
        }
        for (;;) {
            int64_t s = state_.load(std::memory_order_relaxed);
            if (!(s & kExclusive) && state_.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire)) break;
            keltan::thread_yield();
        }
        while (state_.load(std::memory_order_acquire) != kExclusive) keltan::thread_yield();
        return 0;
    }
    int unlock() {
        if (state_.load(std::memory_order_relaxed) == kExclusive) {
            state_.store(0, std::memory_order_release);
        } else {
            state_.fetch_sub(1, std::memory_order_release);
        }
        return 0;
    }

private:
    static constexpr int64_t kExclusive = int64_t(1) << 62;
    std::atomic<int64_t> state_{0};
};

// A shared hold of an evict lock for a scope.
class SharedEvictHold {
public:
    explicit SharedEvictHold(EvictLock& lock) : lock_(lock) { lock_.lock(EvictLock::RLOCK); }
    ~SharedEvictHold() { lock_.unlock(); }
    SharedEvictHold(const SharedEvictHold&) = delete;
    SharedEvictHold& operator=(const SharedEvictHold&) = delete;

private:
    EvictLock& lock_;
};

}  // namespace keltan::fs
