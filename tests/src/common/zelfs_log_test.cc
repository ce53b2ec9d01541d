/*
 * Runs the ZLOG statements against a captured output and compares text, level, filtering and the
 * errno left behind. Each fixture test first picks a route: zelfs_logger_ptr at default_logger
 * gives the runtime's format and level, while route_program_lines gives the program's. Tests that
 * compare whole lines log on a fresh thread and set the fake clock there, so that time and thread
 * cells are fixed. The assertion that ends the process runs in a death test's child.
 */
#include "src/common/zelfs_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/keltan/common/alog_test_util.h"

namespace {

// 2024-05-07 11:04:05 UTC; 13:04:05 in a zone two hours east of UTC.
constexpr time_t kMay7 = 1715079845;
constexpr uint64_t kBoot = 5'000'000'000;

// Points the program's statements at a captured output and puts back what was there.
class ZelfsLog : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the global pointer is put back while out_
    // still exists.
    ~ZelfsLog() override { zelfs_logger_ptr = saved_ptr_; }

    // Sets both the logger and the pointer that the statements go through; a level set on
    // zelfs_logger alone would not count while the pointer names default_logger.
    void route_program_lines(unsigned level) {
        zelfs_logger = {&out_, level};
        zelfs_logger_ptr = &zelfs_logger;
    }
    // Only the program's format has this cell, so tests use it to tell the two formats apart.
    static std::string pid_cell() { return "|pid=" + std::to_string(getpid()); }

    // POSIX zone strings count hours west of UTC as positive, so "-2" lies two hours east and
    // 11:04:05 UTC is logged as 13:04:05.
    FakeLogClock clock_{"XST-2"};
    CaptureLogOutput out_;
    ScopedLogger runtime_logger_{default_logger, &out_, ALOG_DEBUG};
    ScopedLogger program_logger_{zelfs_logger, &out_, ALOG_DEBUG};
    Logger* saved_ptr_ = zelfs_logger_ptr;
};

void at_may7() {
    FakeLogClock::runtime_us = kBoot;
    FakeLogClock::set_wall(kMay7, 123);
}

TEST_F(ZelfsLog, BeforeSetUpTheRuntimeFormatAfterItTheProgramFormat) {
    int line = 0;
    // One lambda serves both routes, so both lines come from the same source line. The assignment
    // of __LINE__ must stay on the statement's own line, or the expected place cell would be off.
    auto log = [&] {
        at_may7();
        // clang-format off
        ZLOG_INFO("Create metrics collector ", 7); line = __LINE__;
        // clang-format on
    };
    zelfs_logger_ptr = &default_logger;
    FakeLogClock::on_fresh_thread(log);
    route_program_lines(ALOG_DEBUG);
    FakeLogClock::on_fresh_thread(log);
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 2u);
    const std::string place = "zelfs_log_test.cc:" + std::to_string(line) + "|";
    EXPECT_EQ(lines[0], "2024/05/07 13:04:05.000123|INFO |th=0000000000000000|" + place +
                            "operator():Create metrics collector 7\n");
    EXPECT_EQ(lines[1], "2024/05/07 13:04:05.000123|INFO " + pid_cell() + "|th=0000000000000000|" + place +
                            "Create metrics collector 7\n");
}

TEST_F(ZelfsLog, LevelCellsAndAuditEndsAfterTheThread) {
    route_program_lines(ALOG_DEBUG);
    FakeLogClock::on_fresh_thread([] {
        at_may7();
        ZLOG_DEBUG("d");
        ZLOG_WARN("w");
        ZLOG_ERROR("e");
        ZLOG_FATAL("f");
        ZLOG_TEMP("t");
        ZLOG_AUDIT("user=", 1000);
    });
    const auto lines = out_.lines();
    ASSERT_EQ(lines.size(), 6u);
    const char* cells[] = {"|DEBUG", "|WARN ", "|ERROR", "|FATAL", "|TEMP ", "|AUDIT"};
    const int levels[] = {ALOG_DEBUG, ALOG_WARN, ALOG_ERROR, ALOG_FATAL, ALOG_TEMP, ALOG_AUDIT};
    for (size_t i = 0; i < lines.size(); ++i) {
        // The timestamp takes 26 characters (10 for the date, a space, 8 for the time, a dot and 6
        // digits), so these six are the bar and the level padded to five, as in "|WARN ".
        EXPECT_EQ(lines[i].text.substr(26, 6), cells[i]);
        EXPECT_EQ(lines[i].level, levels[i]);
    }
    EXPECT_EQ(lines[5].text,
              "2024/05/07 13:04:05.000123|AUDIT" + pid_cell() + "|th=0000000000000000|user=1000\n");
}

TEST_F(ZelfsLog, LevelFiltersAndSkipsTheValues) {
    route_program_lines(ALOG_WARN);
    int evaluated = 0;
    // Counts evaluations: a filtered statement must not evaluate its arguments at all, so the
    // count stays 0 after the INFO line and becomes 1 with the WARN line.
    auto value = [&] { return ++evaluated; };
    ZLOG_INFO("filtered ", value());
    EXPECT_TRUE(out_.texts().empty());
    EXPECT_EQ(evaluated, 0);
    ZLOG_WARN("kept ", value());
    ASSERT_EQ(out_.texts().size(), 1u);
    EXPECT_EQ(evaluated, 1);
}

// Before set-up the runtime's level decides.
TEST_F(ZelfsLog, BeforeSetUpTheRuntimeLevelFilters) {
    zelfs_logger_ptr = &default_logger;
    default_logger.level = ALOG_WARN;
    ZLOG_INFO("filtered");
    ZLOG_ERROR("kept");
    ASSERT_EQ(out_.texts().size(), 1u);
    // A level cell directly followed by the thread cell, with no pid between, shows the runtime's
    // format.
    EXPECT_NE(out_.texts()[0].find("|ERROR|th="), std::string::npos) << out_.texts()[0];
}

TEST_F(ZelfsLog, PlaceholdersAndValuesLeftOver) {
    route_program_lines(ALOG_DEBUG);
    const char* null_text = nullptr;
    // Values fill the backticks in order and the rest are appended: 1 and "two" fill the holes,
    // and the third value, 3, ends up behind the "c".
    ZLOG_INFO("a ` b ` c", 1, "two", 3.5 > 3 ? 3 : 0);
    // A null C string adds nothing, so the four values come out as "s", "-4", nothing and "!".
    ZLOG_INFO("no holes ", std::string("s"), -4, null_text, '!');
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("|a 1 b two c3\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("|no holes s-4!\n")) << lines[1];
}

// The runtime's buffer takes whole pieces or none: a line filled to the last
// byte loses its newline and the pieces that follow.
TEST_F(ZelfsLog, FullLineIsCutWithoutNewline) {
    route_program_lines(ALOG_DEBUG);
    // Both calls must log from one source line, since the line number is part of the prologue
    // whose length is measured.
    auto log = [](const std::string& filler) { ZLOG_INFO("", filler, "tail"); };
    log("");
    // With an empty filler the line is prologue plus "tail\n", so taking off five bytes leaves the
    // prologue's length.
    const size_t prologue_len = out_.texts().at(0).size() - std::string("tail\n").size();
    log(std::string(LogBuffer::kMaxLine - prologue_len, 'x'));
    const std::string full = out_.texts().at(1);
    EXPECT_EQ(full.size(), LogBuffer::kMaxLine);
    EXPECT_EQ(full.back(), 'x');
}

int fail_with(int code) {
    errno = EACCES;
    ZLOG_ERRNO_RETURN(code, -1, "failed to open ", "/x");
}
int fail_plain(int code) {
    errno = EACCES;
    ZLOG_ERROR_RETURN(code, -7, "bad ", 1);
}

TEST_F(ZelfsLog, ErrorReturnFormsKeepOrSetErrno) {
    route_program_lines(ALOG_DEBUG);
    // The errno results below must hold even with this switch of the capture turned on.
    out_.clobber_errno = true;
    const struct {
        int (*fn)(int);
        // A code of 0 keeps the errno from before the call, and another code replaces it. The
        // message still shows the earlier value: with ENOENT the text says errno=13, yet errno is
        // ENOENT afterwards.
        int code, result, errno_after;
        const char* tail;
    } cases[] = {
        {fail_with, 0, -1, EACCES, "|failed to open /x errno=13(Permission denied)\n"},
        {fail_with, ENOENT, -1, ENOENT, "|failed to open /x errno=13(Permission denied)\n"},
        {fail_plain, 0, -7, EACCES, "|bad 1\n"},
        {fail_plain, EIO, -7, EIO, "|bad 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(c.code), c.result);
        EXPECT_EQ(errno, c.errno_after);
        EXPECT_TRUE(out_.texts().back().ends_with(c.tail)) << out_.texts().back();
        EXPECT_NE(out_.texts().back().find("|ERROR|pid="), std::string::npos);
    }
}

TEST_F(ZelfsLog, EveryThousandWritesTheFirstOfEachThousand) {
    route_program_lines(ALOG_DEBUG);
    // The 2001st call is needed for the third line, as lines are due at i = 0, 1000 and 2000.
    for (int i = 0; i < 2001; ++i) ZLOG_EVERY_1000(ERROR, "Fail to read dirty file: `", i);
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("file: 0\n"));
    EXPECT_TRUE(lines[1].ends_with("file: 1000\n"));
    EXPECT_TRUE(lines[2].ends_with("file: 2000\n"));
}

TEST(ZelfsLogDeathTest, ReleaseAssertLogsTheExpressionAndTraps) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int one = 1;
    // ERROR lines of the standard-stream route go to standard error.
    EXPECT_DEATH(
        {
            set_zelfs_log_to_stdout(ALOG_DEBUG);
            RELEASE_ASSERT(one == 2);
        },
        "\\|ERROR\\|pid=[0-9]+\\|th=0{16}\\|zelfs_log.cc:[0-9]+\\|RELEASE_ASSERT failed at "
        "zelfs_log_test.cc:[0-9]+: one == 2\n");
    // A condition that holds lets execution go on.
    RELEASE_ASSERT(one == 1);
}

}  // namespace
