/*
 * Tests the line counting of the throttle and the outputs for the standard descriptors. The
 * throttle tests hand count_line the second as a number, so they depend on no clock. The others
 * swap descriptors 1 and 2 for temporary files, write through the outputs, put the descriptors
 * back and compare what the files caught.
 */
#include "keltan/common/alog_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "keltan/common/alog.h"

namespace {

// Exposes the counting half of the throttle, so that no test has to sleep.
class ThrottleProbe : public BaseLogOutput {
public:
    ThrottleProbe() : BaseLogOutput(-1) {}
    using BaseLogOutput::count_line;
};

TEST(LogOutputThrottle, SlowsTheLineAfterTheLimitOfASecond) {
    ThrottleProbe out;
    out.set_throttle(100);
    EXPECT_EQ(out.get_throttle(), 100u);
    for (int i = 1; i <= 100; ++i) ASSERT_FALSE(out.count_line(1000)) << i;
    EXPECT_TRUE(out.count_line(1000));  // the 101st line of the second
    EXPECT_TRUE(out.count_line(1000));
    // A new second starts a new count.
    EXPECT_FALSE(out.count_line(1001));
    // Starts at 2 because the check above already counted the first line of second 1001.
    for (int i = 2; i <= 100; ++i) ASSERT_FALSE(out.count_line(1001)) << i;
    EXPECT_TRUE(out.count_line(1001));
}

TEST(LogOutputThrottle, OffByDefault) {
    ThrottleProbe out;
    EXPECT_EQ(out.get_throttle(), UINT64_MAX);
    EXPECT_EQ(log_output_null->get_throttle(), UINT64_MAX);
    EXPECT_EQ(log_output_stdout->get_log_file_fd(), 1);
    EXPECT_EQ(log_output_stderr->get_log_file_fd(), 2);
}

// Points a standard descriptor at a temporary file for the scope.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd) {
        // Text still buffered by stdio would otherwise land in the captured file later.
        fflush(nullptr);
        char path[] = "/tmp/alog_std_test.XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~CapturedFd() { restore(); }
    void restore() {
        // text() restores early and the destructor calls this again; saved_ at -1 makes the second
        // call do nothing.
        if (saved_ < 0) return;
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    // Call it once, as it closes file_; it returns at most 4096 bytes.
    std::string text() {
        restore();
        std::string out(4096, '\0');
        // The duplicated descriptors share one offset, which the writes moved to the end, so the
        // read names offset 0.
        const ssize_t n = pread(file_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        close(file_);
        return out;
    }

private:
    int fd_, file_, saved_;
};

TEST(StdLogOutput, ErrorsToStandardErrorOthersToStandardOutput) {
    StdLogOutput out;
    std::string to_stdout, to_stderr;
    {
        CapturedFd captured_out(1), captured_err(2);
        const int levels[] = {ALOG_DEBUG, ALOG_INFO, ALOG_WARN, ALOG_ERROR,
                              ALOG_FATAL, ALOG_TEMP, ALOG_AUDIT};
        for (int level : levels) {
            // One digit per level, so the captured text shows which levels arrived and in what
            // order.
            const std::string line = std::to_string(level);
            out.write(level, line.data(), line.data() + line.size());
        }
        to_stdout = captured_out.text();
        to_stderr = captured_err.text();
    }
    EXPECT_EQ(to_stdout, "01256");
    EXPECT_EQ(to_stderr, "34");
}

// These outputs go by their own descriptor and not by level: the error line lands on standard
// output and the info line on standard error.
TEST(StdLogOutput, DefaultOutputsWriteTheirDescriptor) {
    std::string to_stdout, to_stderr;
    {
        CapturedFd captured_out(1), captured_err(2);
        log_output_stdout->write(ALOG_ERROR, "a\n", "a\n" + 2);
        log_output_stderr->write(ALOG_INFO, "b\n", "b\n" + 2);
        log_output_null->write(ALOG_INFO, "c\n", "c\n" + 2);
        to_stdout = captured_out.text();
        to_stderr = captured_err.text();
    }
    EXPECT_EQ(to_stdout, "a\n");
    EXPECT_EQ(to_stderr, "b\n");
}

}  // namespace
