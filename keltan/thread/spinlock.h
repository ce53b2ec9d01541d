#pragma once
// Locks that spin the OS thread instead of putting a keltan thread to sleep;
// meant for sections of a few instructions, never held across a sleep.

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace keltan {

inline void spin_pause() {
    __builtin_ia32_pause();
}

// Waits for `free()` to hold: pauses first, then gives the CPU away between
// checks, so that a holder preempted on this CPU (a waker in a system call,
// say) can finish instead of being spun against for a whole time slice.
template <typename Pred>
void spin_until(Pred free) {
    constexpr int kPausesBeforeYield = 128;
    for (int i = 0; !free(); ++i) {
        if (i < kPausesBeforeYield) {
            spin_pause();
        } else {
            sched_yield();
        }
    }
}

// One byte: 0 free, 1 held. Small enough to sit inside thread records and
// wait-queue heads.
struct spinlock {
    std::atomic<uint8_t> value{0};

    void lock() {
        while (value.exchange(1, std::memory_order_acquire)) {
            // Spin on plain reads so that waiting does not bounce the cache line.
            spin_until([this] { return value.load(std::memory_order_relaxed) == 0; });
        }
    }
    bool try_lock() {
        return value.load(std::memory_order_relaxed) == 0 &&
               value.exchange(1, std::memory_order_acquire) == 0;
    }
    void unlock() { value.store(0, std::memory_order_release); }
    bool is_locked() const { return value.load(std::memory_order_relaxed) != 0; }
};
static_assert(sizeof(spinlock) == 1);

// C-callable forms, usable as the deferred release of a condition-variable wait.
inline void spinlock_lock(void* lock) {
    static_cast<spinlock*>(lock)->lock();
}
inline void spinlock_unlock(void* lock) {
    static_cast<spinlock*>(lock)->unlock();
}

// A fair spin lock: OS threads get it in the order they asked for it.
struct ticket_spinlock {
    std::atomic<uint64_t> serving{0};
    std::atomic<uint64_t> next_ticket{0};

    void lock() {
        const uint64_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
        spin_until([&] { return serving.load(std::memory_order_acquire) == ticket; });
    }
    void unlock() { serving.store(serving.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

// Scoped guard. Mode 0 only records the lock (the section may take it later
// with lock()); any other mode takes it at once. Releases it only if held.
template <typename Lock>
class locker {
public:
    explicit locker(Lock& lock, int mode = 1) : locker(&lock, mode) {}
    explicit locker(Lock* lock, int mode = 1) : lock_(lock) {
        if (mode != 0) this->lock();
    }
    ~locker() { unlock(); }
    locker(const locker&) = delete;
    locker& operator=(const locker&) = delete;

    void lock() {
        if (!held_) {
            lock_->lock();
            held_ = true;
        }
    }
    void unlock() {
        if (held_) {
            lock_->unlock();
            held_ = false;
        }
    }
    bool held() const { return held_; }

private:
    Lock* lock_;
    bool held_ = false;
};

}  // namespace keltan
