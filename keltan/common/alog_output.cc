/*
 * Delivers finished log lines to descriptors and slows writers that exceed a per-second line
 * budget. A throttled write sends its line first and only then calls throttle(), so a slowed
 * thread sleeps after its line has been handed over.
 */
#include "keltan/common/alog_output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "keltan/common/alog_level.h"

namespace alog_builtin {
constinit BaseLogOutput stdout_output{1};
constinit BaseLogOutput stderr_output{2};
constinit LogOutputNull null_output;
}  // namespace alog_builtin

namespace {

// nanosleep stores the unslept remainder in `left`, so a signal resumes the pause instead of
// restarting it.
void sleep_one_second() {
    timespec left{1, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

}  // namespace

void write_log_line(int fd, const char* begin, const char* end) {
    iovec iov{const_cast<char*>(begin), static_cast<size_t>(end - begin)};
    // A failed or short write loses the line: there is nowhere to report it.
    (void)!writev(fd, &iov, 1);
}

// With a throttle of 2, the third line of a second gets 2 back from fetch_add, and 2 + 1 > 2
// reports it. A later second restarts the count at 1; a clock set back keeps counting in the
// stored second.
bool BaseLogOutput::count_line(time_t now) {
    if (now > second_.load(std::memory_order_relaxed)) {
        second_.store(now, std::memory_order_relaxed);
        count_.store(1, std::memory_order_relaxed);
        return 1 > throttle_;
    }
    return count_.fetch_add(1, std::memory_order_relaxed) + 1 > throttle_;
}

void BaseLogOutput::throttle() {
    if (throttle_ == UINT64_MAX) return;
    if (count_line(time(nullptr))) sleep_one_second();
}

void BaseLogOutput::write(int, const char* begin, const char* end) {
    (void)!::write(fd_, begin, static_cast<size_t>(end - begin));
    throttle();
}

void LogOutputNull::write(int, const char*, const char*) {
    throttle();
}

void StdLogOutput::write(int level, const char* begin, const char* end) {
    write_log_line(level == ALOG_ERROR || level == ALOG_FATAL ? 2 : 1, begin, end);
}
