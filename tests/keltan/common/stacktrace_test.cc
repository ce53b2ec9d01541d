/*
 * Captures what print_stacktrace logs through default_logger and checks that it writes between 2
 * and 16 debug lines, or nothing when the logger's level is INFO.
 */
#include "keltan/common/stacktrace.h"

#include <gtest/gtest.h>

#include "tests/keltan/common/alog_test_util.h"

namespace {

TEST(StacktraceTest, LogsOneDebugLinePerFrame) {
    CaptureLogOutput log;
    {
        ScopedLogger scoped(default_logger, &log, ALOG_DEBUG);
        print_stacktrace();
    }
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 16u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, ALOG_DEBUG);
        EXPECT_EQ(line.text.back(), '\n');
    }
    // Frames of this test binary show up (sanitizers may add their own first).
    bool ours = false;
    // One matching frame is enough, since the frames of the test framework and system libraries
    // may name other binaries.
    for (const auto& line : lines) ours |= line.text.find("keltan_common_tests") != std::string::npos;
    EXPECT_TRUE(ours);
}

TEST(StacktraceTest, SilentAboveDebug) {
    CaptureLogOutput log;
    ScopedLogger scoped(default_logger, &log, ALOG_INFO);
    print_stacktrace();
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
