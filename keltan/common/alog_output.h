#pragma once
// Log outputs: where finished log lines go. The loggers hold plain pointers to
// them; every output may throttle its writers.

#include <atomic>
#include <cstdint>
#include <ctime>

class ILogOutput {
public:
    // One whole line, newline included, without a terminator.
    virtual void write(int level, const char* begin, const char* end) = 0;
    virtual int get_log_file_fd() = 0;
    // Lines per second before the writer is slowed; all ones switches it off.
    virtual void set_throttle(uint64_t lines) = 0;
    virtual uint64_t get_throttle() = 0;
    virtual void destruct() = 0;

protected:
    ~ILogOutput() = default;
};

// Writes each line to a descriptor with one system call, then throttles.
class BaseLogOutput : public ILogOutput {
public:
    constexpr explicit BaseLogOutput(int fd) : fd_(fd) {}

    void write(int level, const char* begin, const char* end) override;
    int get_log_file_fd() override { return fd_; }
    void set_throttle(uint64_t lines) override { throttle_ = lines; }
    uint64_t get_throttle() override { return throttle_; }
    void destruct() override {}

protected:
    // Counts one delivered line and sleeps the calling OS thread for a second
    // when the lines of the current wall-clock second exceed the throttle.
    void throttle();
    // The counting half of throttle(): true when the line of second `now`
    // exceeds the throttle.
    bool count_line(time_t now);

    uint64_t throttle_ = UINT64_MAX;
    std::atomic<uint64_t> count_{0};
    std::atomic<time_t> second_{0};
    int fd_;
};

// Writes nothing, but throttles like any other output.
class LogOutputNull final : public BaseLogOutput {
public:
    constexpr LogOutputNull() : BaseLogOutput(-1) {}
    void write(int level, const char* begin, const char* end) override;
};

// Standard error for ERROR and FATAL lines, standard output for the others;
// never throttles.
class StdLogOutput final : public BaseLogOutput {
public:
    constexpr StdLogOutput() : BaseLogOutput(1) {}
    void write(int level, const char* begin, const char* end) override;
    void destruct() override { delete this; }
};

// Sends the line's bytes with one writev to `fd`.
void write_log_line(int fd, const char* begin, const char* end);

namespace alog_builtin {
extern BaseLogOutput stdout_output;
extern BaseLogOutput stderr_output;
extern LogOutputNull null_output;
}  // namespace alog_builtin

// The library's outputs; constant, so loggers can start on them before any
// static constructor runs.
inline ILogOutput* const log_output_stdout = &alog_builtin::stdout_output;
inline ILogOutput* const log_output_stderr = &alog_builtin::stderr_output;
inline ILogOutput* const log_output_null = &alog_builtin::null_output;
