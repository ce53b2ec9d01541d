/*
 * Exercises the logging statements end to end by swapping where a logger writes and reading back
 * what arrived. Each test points a global logger at a capturing output through a scoped guard,
 * runs statements, then compares the stored text and level. The guards put the old logger back
 * when they go out of scope, so a test may change the level freely while one is alive. Most
 * comparisons drop the prologue and look at the message alone, which keeps them independent of
 * time, thread and source position.
 */
#include <gtest/gtest.h>

#include <string>

#include "keltan/common/alog.h"
#include "tests/keltan/common/alog_test_util.h"

namespace {

// The message part of a line: what follows "function:" of the prologue.
std::string message_of(const std::string& line, const char* function) {
    // The leading bar matters: without it, a search for "error_return:" would also match inside
    // "void_error_return:".
    const std::string marker = std::string("|") + function + ":";
    const size_t at = line.find(marker);
    return at == std::string::npos ? "<no prologue>" : line.substr(at + marker.size());
}

TEST(LogStatement, PiecesAndPlaceholders) {
    CaptureLogOutput out;
    ScopedLogger logger(default_logger, &out, ALOG_DEBUG);
    const int fd = 7;
    LOG_ERROR("failed to add eventfd(", fd);
    LOG_INFO("a ` b ` c", 1, 2);
    LOG_INFO("a ` b ` c", 1, 2, 3);  // a value beyond the placeholders follows the text
    LOG_INFO("no holes ", 1, 2);
    LOG_INFO("a ` b ` c", 1);  // the text after the last value stays as written
    LOG_INFO("plain");
    const auto lines = out.texts();
    ASSERT_EQ(lines.size(), 6u);
    const char* expected[] = {"failed to add eventfd(7\n",
                              "a 1 b 2 c\n",
                              "a 1 b 2 c3\n",
                              "no holes 12\n",
                              "a 1 b ` c\n",
                              "plain\n"};
    // The TEST macro puts the body in a method called TestBody, so that is the function name the
    // prologue carries.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(message_of(lines[i], "TestBody"), expected[i]);
    EXPECT_EQ(out.lines()[0].level, static_cast<int>(ALOG_ERROR));
}

// Shared by the tests through counted(), so a test has to reset it before relying on its value.
int evaluations = 0;
int counted(int v) {
    ++evaluations;
    return v;
}

TEST(LogStatement, LevelFilterSkipsTheArguments) {
    CaptureLogOutput out;
    ScopedLogger logger(default_logger, &out, ALOG_INFO);
    evaluations = 0;
    LOG_DEBUG("hidden ", counted(1));
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(out.lines().empty());
    LOG_INFO("shown ", counted(2));
    LOG_TEMP("temp");
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(out.lines().size(), 2u);

    // A level above AUDIT silences every statement.
    CaptureLogOutput audit;
    ScopedLogger audit_logger(default_audit_logger, &audit, ALOG_AUDIT + 1);
    // Writing the level directly is fine here, because the guard created above saved the whole
    // logger and restores it.
    default_logger.level = ALOG_AUDIT + 1;
    LOG_FATAL("x");
    LOG_AUDIT("x");
    EXPECT_EQ(out.lines().size(), 2u);
    EXPECT_TRUE(audit.lines().empty());
}

TEST(LogStatement, AuditGoesToTheAuditLogger) {
    CaptureLogOutput out, audit;
    ScopedLogger logger(default_logger, &out, ALOG_DEBUG);
    {
        ScopedLogger audit_logger(default_audit_logger, &audit, ALOG_AUDIT);
        LOG_AUDIT("user ", 1000, " mounted");
    }
    // The inner guard is gone, so the audit logger has its earlier output back and `audit` stays
    // at one line.
    LOG_AUDIT("dropped by the null output");
    EXPECT_TRUE(out.lines().empty());
    ASSERT_EQ(audit.lines().size(), 1u);
    EXPECT_EQ(audit.lines()[0].level, static_cast<int>(ALOG_AUDIT));
}

// The first macro argument is the errno to leave behind and the second is the return value; a code
// of 0 leaves errno as it was.
int error_return(int code) {
    LOG_ERROR_RETURN(code, -3, "bad ", code);
}
// The empty second argument leaves a bare return, which is what a void function needs.
void void_error_return() {
    LOG_ERROR_RETURN(EPERM, , "void");
}
int errno_return(int code) {
    LOG_ERRNO_RETURN(code, -4, "open ` failed", "/x");
}

TEST(LogStatement, ReturnFormsSetErrno) {
    CaptureLogOutput out;
    out.clobber_errno = true;  // the line's own write must not leak into errno
    ScopedLogger logger(default_logger, &out, ALOG_DEBUG);

    errno = EBADF;
    EXPECT_EQ(error_return(EINVAL), -3);
    EXPECT_EQ(errno, EINVAL);
    errno = EBADF;
    EXPECT_EQ(error_return(0), -3);
    EXPECT_EQ(errno, EBADF);
    void_error_return();
    EXPECT_EQ(errno, EPERM);

    errno = ENOENT;
    EXPECT_EQ(errno_return(0), -4);
    EXPECT_EQ(errno, ENOENT);
    // The line reports errno as it was before the call, so the text says 2 (ENOENT) although the
    // caller then sees EIO.
    errno = ENOENT;
    EXPECT_EQ(errno_return(EIO), -4);
    EXPECT_EQ(errno, EIO);

    const auto lines = out.texts();
    // Three lines come from the two error_return calls and the void one, so the errno_return lines
    // sit at indexes 3 and 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(message_of(lines[0], "error_return"), "bad 22\n");
    EXPECT_EQ(message_of(lines[3], "errno_return"), "open /x failed errno=2(No such file or directory)\n");
    EXPECT_EQ(message_of(lines[4], "errno_return"), "open /x failed errno=2(No such file or directory)\n");

    // When the level hides the line, errno is still set.
    default_logger.level = ALOG_FATAL;
    errno = 0;
    EXPECT_EQ(error_return(ENOSPC), -3);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(out.lines().size(), 5u);
}

// A program's own prologue, as the mount program's logging layer defines one.
struct ShortPrologue {
    int level;
};
// The level travels inside the prologue: it is stored in the buffer here and reaches the output
// with the finished line.
LogBuffer& operator<<(LogBuffer& b, const ShortPrologue& p) {
    b.level = p.level;
    return b << "pid=1|";
}

TEST(LogStatement, OwnPrologueReusesTheLineMachinery) {
    CaptureLogOutput out;
    static constexpr ConstString::TString fmt{"inject fault hit ` with params `"};
    log_statement(&out, ShortPrologue{ALOG_WARN}, fmt, 3, "x");
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0].text, "pid=1|inject fault hit 3 with params x\n");
    EXPECT_EQ(out.lines()[0].level, static_cast<int>(ALOG_WARN));
}

}  // namespace
