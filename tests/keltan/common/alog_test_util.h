#pragma once
// Helpers of the logging tests: an output that keeps the lines it receives and
// scoped replacements of a logger and of the log clocks.

#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/alog_time.h"

class CaptureLogOutput : public ILogOutput {
public:
    struct Line {
        int level;
        std::string text;
    };

    // When set, every write leaves errno at EIO, as a failing output would.
    bool clobber_errno = false;

    void write(int level, const char* begin, const char* end) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, std::string(begin, end)});
        if (clobber_errno) errno = EIO;
    }
    int get_log_file_fd() override { return -1; }
    void set_throttle(uint64_t lines) override { throttle_ = lines; }
    uint64_t get_throttle() override { return throttle_; }
    void destruct() override {}

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
    uint64_t throttle_ = UINT64_MAX;
};

// Points a logger at an output and level for the scope.
class ScopedLogger {
public:
    ScopedLogger(Logger& logger, ILogOutput* output, unsigned level) : logger_(logger), saved_(logger) {
        logger_ = {output, level};
    }
    ~ScopedLogger() { logger_ = saved_; }

private:
    Logger& logger_;
    Logger saved_;
};

// Formats exactly the given pieces, without prologue, and returns the line.
template <class... Ts>
std::string format_pieces(Ts&&... pieces) {
    CaptureLogOutput out;
    {
        LogBuffer buf(&out);
        buf.printf(pieces...);
    }
    return out.lines().at(0).text;
}

// Clocks the tests move by hand, and the time zone, installed for the scope.
// The time cache is per OS thread, so each scenario runs on a fresh thread.
class FakeLogClock {
public:
    static inline uint64_t runtime_us = 0;
    static inline timeval wall{};
    static inline int wall_reads = 0;

    explicit FakeLogClock(const char* tz) : saved_(log_clock) {
        const char* old = getenv("TZ");
        had_tz_ = old != nullptr;
        if (had_tz_) saved_tz_ = old;
        setenv("TZ", tz, 1);
        tzset();
        wall_reads = 0;
        log_clock = {[] { return runtime_us; },
                     [](timeval* tv) {
                         ++wall_reads;
                         *tv = wall;
                     }};
    }
    ~FakeLogClock() {
        log_clock = saved_;
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Sets the wall clock to UTC seconds + microseconds.
    static void set_wall(time_t seconds, long micros) { wall = {seconds, micros}; }

    template <class F>
    static void on_fresh_thread(F f) {
        std::thread(f).join();
    }

private:
    LogClock saved_;
    bool had_tz_ = false;
    std::string saved_tz_;
};
