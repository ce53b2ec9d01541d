#include <gtest/gtest.h>

#include <string>

#include "keltan/common/alog.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/common/alog_test_util.h"

namespace {

// 2024-05-07 11:04:05 UTC; 13:04:05 in a zone two hours east of UTC.
constexpr time_t kMay7 = 1715079845;
constexpr uint64_t kBoot = 5'000'000'000;  // the runtime clock is not the wall clock

class LogPrologue : public ::testing::Test {
protected:
    FakeLogClock clock_{"XST-2"};
    CaptureLogOutput out_;
    ScopedLogger logger_{default_logger, &out_, ALOG_DEBUG};
};

// Logs three lines a second apart and records their source lines.
void log_golden_lines(int (&line)[3]) {
    FakeLogClock::runtime_us = kBoot;
    FakeLogClock::set_wall(kMay7, 12345);
    // clang-format off
    LOG_INFO("new epoll engine ", 7); line[0] = __LINE__;
    FakeLogClock::runtime_us += 1'000'001;
    LOG_ERROR("failed ` times", 3); line[1] = __LINE__;
    [&] { LOG_WARN("in a lambda"); line[2] = __LINE__; }();
    // clang-format on
}

TEST_F(LogPrologue, GoldenLines) {
    int line[3] = {};
    FakeLogClock::on_fresh_thread([&] { log_golden_lines(line); });
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2024/05/07 13:04:05.012345|INFO |th=0000000000000000|alog_prologue_test.cc:" +
                            std::to_string(line[0]) + "|log_golden_lines:new epoll engine 7\n");
    EXPECT_EQ(lines[1], "2024/05/07 13:04:06.012346|ERROR|th=0000000000000000|alog_prologue_test.cc:" +
                            std::to_string(line[1]) + "|log_golden_lines:failed 3 times\n");
    EXPECT_EQ(lines[2], "2024/05/07 13:04:06.012346|WARN |th=0000000000000000|alog_prologue_test.cc:" +
                            std::to_string(line[2]) + "|operator():in a lambda\n");
}

TEST_F(LogPrologue, AuditLineHasNoPlace) {
    CaptureLogOutput audit;
    ScopedLogger audit_logger(default_audit_logger, &audit, ALOG_AUDIT);
    FakeLogClock::on_fresh_thread([] {
        FakeLogClock::runtime_us = kBoot;
        FakeLogClock::set_wall(kMay7, 0);
        LOG_AUDIT("user=", 1000);
    });
    ASSERT_EQ(audit.texts().size(), 1u);
    EXPECT_EQ(audit.texts()[0], "2024/05/07 13:04:05.000000|AUDIT|th=0000000000000000|user=1000\n");
}

TEST_F(LogPrologue, ThreadIdIsTheCurrentRuntimeThread) {
    FakeLogClock::on_fresh_thread([] {
        FakeLogClock::runtime_us = kBoot;
        FakeLogClock::set_wall(kMay7, 0);
        keltan::CURRENT = reinterpret_cast<keltan::thread*>(0x7F1A2B3C4D50);
        LOG_INFO("x");
        keltan::CURRENT = nullptr;
    });
    ASSERT_EQ(out_.texts().size(), 1u);
    EXPECT_NE(out_.texts()[0].find("|INFO |th=00007F1A2B3C4D50|alog_prologue_test.cc:"), std::string::npos);
}

// The local time of one line, "YYYY/MM/DD hh:mm:ss.uuuuuu".
std::string time_of(const std::string& line) {
    return line.substr(0, line.find('|'));
}

TEST_F(LogPrologue, WallClockIsReadOncePerMinute) {
    int reads_within_minute = 0, reads_after_minute = 0;
    FakeLogClock::on_fresh_thread([&] {
        FakeLogClock::runtime_us = kBoot;
        FakeLogClock::set_wall(kMay7 + 54, 500000);  // 13:04:59.500000 local
        LOG_INFO("a");
        // The wall clock jumps 3 s but is not read again within the minute:
        // the runtime clock advances the time.
        FakeLogClock::set_wall(kMay7 + 58, 0);
        FakeLogClock::runtime_us += 400000;
        LOG_INFO("b");
        reads_within_minute = FakeLogClock::wall_reads;
        // The first line of the next minute takes the wall clock again.
        FakeLogClock::runtime_us += 200000;
        LOG_INFO("c");
        reads_after_minute = FakeLogClock::wall_reads;
        FakeLogClock::runtime_us += 1000;
        LOG_INFO("d");
    });
    EXPECT_EQ(reads_within_minute, 1);
    EXPECT_EQ(reads_after_minute, 2);
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(time_of(lines[0]), "2024/05/07 13:04:59.500000");
    EXPECT_EQ(time_of(lines[1]), "2024/05/07 13:04:59.900000");
    EXPECT_EQ(time_of(lines[2]), "2024/05/07 13:05:03.000000");
    EXPECT_EQ(time_of(lines[3]), "2024/05/07 13:05:03.001000");
}

TEST_F(LogPrologue, DateChangesAtLocalMidnight) {
    FakeLogClock::on_fresh_thread([] {
        FakeLogClock::runtime_us = kBoot;
        // 2024-12-31 21:59:59.900000 UTC = 23:59:59.900000 local.
        FakeLogClock::set_wall(1735682340 + 59, 900000);
        LOG_INFO("last");
        FakeLogClock::set_wall(1735682340 + 60, 100000);
        FakeLogClock::runtime_us += 200000;
        LOG_INFO("first");
        FakeLogClock::runtime_us += 3'600'000'000;  // an hour on: same day, no new date
        FakeLogClock::set_wall(1735682340 + 3660, 100000);
        LOG_INFO("later");
    });
    const auto lines = out_.texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(time_of(lines[0]), "2024/12/31 23:59:59.900000");
    EXPECT_EQ(time_of(lines[1]), "2025/01/01 00:00:00.100000");
    EXPECT_EQ(time_of(lines[2]), "2025/01/01 01:00:00.100000");
}

// What put_log_time writes when only `room` bytes are left in the line.
std::string time_with_room(uint32_t room) {
    CaptureLogOutput out;
    FakeLogClock::on_fresh_thread([&] {
        FakeLogClock::runtime_us = kBoot;
        FakeLogClock::set_wall(kMay7, 0);
        LogBuffer buf(&out);
        buf << std::string(LogBuffer::kMaxLine - room, 'a');
        put_log_time(buf);
    });
    return out.texts().at(0).substr(LogBuffer::kMaxLine - room);
}

TEST_F(LogPrologue, ShortRoomLeavesOutTheYear) {
    EXPECT_EQ(time_with_room(30), "2024/05/07 13:04:05.000000\n");
    EXPECT_EQ(time_with_room(26), "2024/05/07 13:04:05.000000");
    EXPECT_EQ(time_with_room(25), "2024/05/07 13:04:05.00000");
    // With 11 bytes the year is left out and the fields fill the room to its
    // end, without the newline.
    EXPECT_EQ(time_with_room(11), "/05/07 13:4");
}

}  // namespace
