#pragma once
// The runtime clock: microseconds of the boot-time clock, refreshed by the
// scheduler at yields and sleeps (or by the timestamp updater thread), so that
// reading the time costs no system call.

#include <atomic>
#include <cstdint>

namespace keltan {

// Microseconds of CLOCK_BOOTTIME as of the last refresh.
extern std::atomic<uint64_t> now;

// Reads the system clock into `now` and returns it.
uint64_t __update_now();

// Reads the system clock and leaves `now` alone: for timing calls that many
// vCPUs make at once, which would otherwise take turns writing its cache line.
uint64_t read_clock_us();

// Start or stop the OS thread that refreshes `now` every 500 us; 0 or -1.
int timestamp_updater_init();
int timestamp_updater_fini();

// Used by the scheduler. The cheap refresh reads the system clock only when
// bits 20..51 of the time-stamp counter moved since the last refresh; the
// other one always reads it. Both leave the clock to the updater while it runs.
void refresh_now_cheaply();
void refresh_now();

}  // namespace keltan
