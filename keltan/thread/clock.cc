/*
 * Publishes boot-time microseconds in `now`, so most time reads are a plain atomic load. Refreshes
 * come either from the callers of the refresh functions or from one detached updater thread, and a
 * non-zero `ts_updater` is the switch that makes those functions step aside. Stores are relaxed
 * because `now` is a lone value that guards no other data.
 */
#include "keltan/thread/clock.h"

#include <pthread.h>
#include <time.h>
#include <x86intrin.h>

#include <cerrno>

#include "keltan/common/alog.h"

namespace keltan {

std::atomic<uint64_t> now{0};

namespace {

// Bits 20..51 of the time-stamp counter at the last refresh.
std::atomic<uint32_t> last_tsc{0};
// The updater thread's identity, 0 when none runs.
std::atomic<pthread_t> ts_updater{0};

constexpr uint64_t UPDATER_PERIOD_US = 500;

uint64_t read_boottime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Whole seconds and truncated nanoseconds: 2 s and 1500999 ns give 2001500.
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

uint32_t tsc_bits() {
    // The result changes once every 1048576 counter ticks, about 350 us at 3 GHz.
    return uint32_t(__rdtsc() >> 20);
}

bool updater_runs() {
    return ts_updater.load(std::memory_order_relaxed) != 0;
}

void* updater_main(void*) {
    pthread_t expected = 0;
    const pthread_t self = pthread_self();
    // The thread registers itself, so a second one can start before the first has done so; the
    // exchange admits one and the other exits.
    if (!ts_updater.compare_exchange_strong(expected, self)) return nullptr;
    while (ts_updater.load(std::memory_order_relaxed) == self) {
        struct timespec pause = {0, UPDATER_PERIOD_US * 1000};
        nanosleep(&pause, nullptr);
        now.store(read_boottime_us(), std::memory_order_relaxed);
    }
    return nullptr;
}

}  // namespace

uint64_t __update_now() {
    // Recording the counter here lets a cheap refresh in the same tick interval skip the system
    // clock.
    last_tsc.store(tsc_bits(), std::memory_order_relaxed);
    const uint64_t t = read_boottime_us();
    now.store(t, std::memory_order_relaxed);
    return t;
}

uint64_t read_clock_us() {
    return read_boottime_us();
}

void refresh_now_cheaply() {
    if (updater_runs()) return;
    const uint32_t bits = tsc_bits();
    if (bits == last_tsc.load(std::memory_order_relaxed)) return;
    last_tsc.store(bits, std::memory_order_relaxed);
    now.store(read_boottime_us(), std::memory_order_relaxed);
}

void refresh_now() {
    if (!updater_runs()) now.store(read_boottime_us(), std::memory_order_relaxed);
}

int timestamp_updater_init() {
    if (updater_runs()) {
        LOG_WARN("Timestamp updater already started");
        return -1;
    }
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&tid, &attr, &updater_main, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // pthread_create returns its error number instead of setting errno.
        errno = err;
        return -1;
    }
    return 0;
}

int timestamp_updater_fini() {
    if (!updater_runs()) {
        LOG_WARN("Timestamp updater not launch or already stopped");
        return -1;
    }
    // The updater notices this after its current pause, and stores `now` once more before it
    // exits.
    ts_updater.store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace keltan
