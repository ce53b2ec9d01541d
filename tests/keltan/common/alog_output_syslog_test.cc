// Kept apart from the log statements: <syslog.h> defines LOG_INFO as well.
#include "keltan/common/alog_output_syslog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "keltan/common/alog_level.h"

namespace {

struct Record {
    int priority;
    std::string text;
};
std::vector<Record> records;

// Stands in for syslog(3): formats the record as the system log would.
void capture(int priority, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    records.push_back({priority, text});
}

TEST(SyslogLogOutput, PriorityByLevelAndTheWholeLine) {
    records.clear();
    SyslogLogOutput out(capture);
    const struct {
        int level;
        int priority;
    } cases[] = {
        {ALOG_DEBUG, LOG_DEBUG}, {ALOG_INFO, LOG_INFO}, {ALOG_WARN, LOG_WARNING}, {ALOG_ERROR, LOG_ERR},
        {ALOG_FATAL, LOG_CRIT},  {ALOG_TEMP, LOG_INFO}, {ALOG_AUDIT, LOG_INFO},
    };
    // The bytes after the line's end must not reach the record.
    const std::string buffer =
        "2024/05/07 13:04:05.012345|INFO |th=0000000000000000|a.cc:1|f:msg %s\nGARBAGE";
    const size_t line_len = buffer.find("GARBAGE");
    for (const auto& c : cases) out.write(c.level, buffer.data(), buffer.data() + line_len);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].priority, cases[i].priority) << "level " << cases[i].level;
        EXPECT_EQ(records[i].text, buffer.substr(0, line_len));
    }
}

}  // namespace
