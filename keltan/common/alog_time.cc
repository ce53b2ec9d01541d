/*
 * Produces the local time for log lines without asking the system for it each time. log_time_now()
 * adds a cached offset to the runtime clock, and a change of minute refreshes that offset from the
 * wall clock. put_log_time() formats the result in one block when it fits and field by field
 * otherwise.
 */
#include "keltan/common/alog_time.h"

#include <time.h>

#include "keltan/common/alog_formatter.h"
#include "keltan/thread/clock.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

void read_wall_clock(timeval* tv) {
    gettimeofday(tv, nullptr);
}

// The -1 numbers match no real minute or day, so a thread's first call fills in everything.
struct LogTimeCache {
    LogTime time{};
    int64_t offset = 0;  // local wall time minus runtime clock, microseconds
    int64_t day_number = -1;
    int64_t minute_number = -1;
};

// One cache per thread needs no lock. The reference log_time_now() returns points into it and
// changes with that thread's next call.
thread_local LogTimeCache cache;

}  // namespace

LogClock log_clock = {keltan::__update_now, read_wall_clock};

const LogTime& log_time_now() {
    LogTimeCache& c = cache;
    const int64_t t = static_cast<int64_t>(log_clock.runtime_now());
    const int64_t local = t + c.offset;
    int64_t seconds = local / kMicrosPerSecond;
    c.time.microsecond = static_cast<int>(local % kMicrosPerSecond);
    int64_t minute_number = seconds / 60;
    // Within a minute only the runtime clock counts, so a step of the wall clock shows up at the
    // next change of minute.
    if (minute_number != c.minute_number) {
        timeval tv;
        log_clock.wall_now(&tv);
        // `timezone` counts seconds west of UTC: a zone eight hours east has -28800, and
        // subtracting it moves the time forward.
        seconds = tv.tv_sec - timezone;
        c.time.microsecond = static_cast<int>(tv.tv_usec);
        c.offset = seconds * kMicrosPerSecond + tv.tv_usec - t;
        minute_number = seconds / 60;
        c.minute_number = minute_number;
    }
    c.time.second = static_cast<int>(seconds % 60);
    // Minute number 1501 gives minute 1, hour 25 % 24 = 1 and, divided by 1440, day 1.
    c.time.minute = static_cast<int>(minute_number % 60);
    c.time.hour = static_cast<int>(minute_number / 60 % 24);
    const int64_t day_number = minute_number / 1440;
    if (day_number != c.day_number) {
        c.day_number = day_number;
        const time_t s = static_cast<time_t>(seconds);
        struct tm tm;
        // The seconds are already shifted to local time, so the UTC conversion is the right one;
        // localtime_r would shift them twice.
        gmtime_r(&s, &tm);
        c.time.year = tm.tm_year + 1900;
        c.time.month = tm.tm_mon + 1;
        c.time.day = tm.tm_mday;
    }
    return c.time;
}

namespace {

// "YYYY/MM/DD hh:mm:ss.uuuuuu" of a four-digit year.
constexpr uint32_t kTimeTextLen = 26;

void put_two_digits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// The time field by field, each as far as the room allows.
void put_log_time_piecewise(ALogBuffer& buf, const LogTime& t) {
    const auto two_digits = [](int v) { return DEC(v).width(2).padding('0'); };
    if (buf.size > 11) log_formatter.put_integer(buf, static_cast<uint64_t>(t.year));
    buf.put('/');
    log_formatter.put(buf, two_digits(t.month));
    buf.put('/');
    log_formatter.put(buf, two_digits(t.day));
    buf.put(' ');
    log_formatter.put(buf, two_digits(t.hour));
    buf.put(':');
    log_formatter.put(buf, two_digits(t.minute));
    buf.put(':');
    log_formatter.put(buf, two_digits(t.second));
    buf.put('.');
    log_formatter.put(buf, DEC(t.microsecond).width(6).padding('0'));
}

}  // namespace

void put_log_time(ALogBuffer& buf) {
    const LogTime& t = log_time_now();
    // The block below has room for exactly four year digits, so other years take the slower path
    // too.
    if (buf.size < kTimeTextLen || t.year < 1000 || t.year > 9999) return put_log_time_piecewise(buf, t);
    // The common case, a line's start: every field fits, so write them in one go.
    char text[kTimeTextLen + 1] = "0000/00/00 00:00:00.000000";
    put_two_digits(text, t.year / 100);
    put_two_digits(text + 2, t.year % 100);
    put_two_digits(text + 5, t.month);
    put_two_digits(text + 8, t.day);
    put_two_digits(text + 11, t.hour);
    put_two_digits(text + 14, t.minute);
    put_two_digits(text + 17, t.second);
    // Microsecond 12345 is written as 01, 23 and 45, which keeps the leading zero of "012345".
    put_two_digits(text + 20, t.microsecond / 10000);
    put_two_digits(text + 22, t.microsecond / 100 % 100);
    put_two_digits(text + 24, t.microsecond % 100);
    buf.append(text, kTimeTextLen);
}
