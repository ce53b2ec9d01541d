#pragma once
// The local time of the log prologue, cached per OS thread: the runtime clock
// advances it, the wall clock is read at most once a minute and the calendar
// is recomputed at most once a day.

#include <sys/time.h>

#include <cstdint>

struct LogTime {
    int year, month, day;  // month and day from 1
    int hour, minute, second;
    int microsecond;
};

// The clocks the cache reads. Tests substitute them to step over minute and
// day boundaries; the defaults are the runtime clock and gettimeofday.
struct LogClock {
    uint64_t (*runtime_now)();  // refreshes and returns the runtime clock, microseconds
    void (*wall_now)(timeval* tv);
};
extern LogClock log_clock;

// The current local time (UTC shifted by the C library's `timezone`: the zone's
// standard offset, without daylight-saving changes).
const LogTime& log_time_now();

struct ALogBuffer;

// Appends the current local time as "2024/05/07 13:04:05.012345"; the year
// only while more than 11 bytes of room are left.
void put_log_time(ALogBuffer& buf);
