/*
 * Holds the process-wide loggers and the out-of-line parts of a log line: the errno text and the
 * prologue.
 */
#include "keltan/common/alog.h"

#include <time.h>

#include "keltan/common/alog_time.h"
#include "keltan/thread/thread.h"

// constinit sets up both loggers at compile time, so constructors that run before main can already
// log.
constinit Logger default_logger = {log_output_stdout, ALOG_DEBUG};
constinit Logger default_audit_logger = {log_output_null, ALOG_AUDIT};
std::atomic<ILogOutput*>& log_output = default_logger.output;
std::atomic<unsigned int>& log_output_level = default_logger.level;

// The prologue's local time needs the zone's offset in `timezone` before the
// first line.
__attribute__((constructor)) static void __init_timezone() {
    tzset();
}

LogBuffer& operator<<(LogBuffer& b, ERRNO e) {
    // Taken before strerror_r runs, since that call may itself change errno.
    const int no = e.no ? e.no : errno;
    char text[128];
    b << "errno=" << no;
    b.put('(');
    // The returned pointer is printed rather than `text`, because the GNU strerror_r may return a
    // fixed string and leave the buffer unused.
    b << ALogStringPChar{strerror_r(no, text, sizeof(text))};
    b.put(')');
    return b;
}

void put_log_place(LogBuffer& b, const Prologue& p) {
    b << ALogStringL{p.file, static_cast<size_t>(p.file_len)};
    b.put(':');
    b << p.line;
    b.put('|');
}

LogBuffer& operator<<(LogBuffer& b, const Prologue& p) {
    put_log_time(b);
    b.level = p.level;
    // As unsigned, a negative level becomes huge and fails the test instead of indexing before the
    // table.
    if (static_cast<unsigned>(p.level) <= ALOG_AUDIT && b.size >= kLogLevelCellLen)
        b.append(log_level_cells + p.level * kLogLevelCellLen, kLogLevelCellLen);
    b << static_cast<const void*>(keltan::CURRENT);
    b.put('|');
    if (p.level == ALOG_AUDIT) return b;
    put_log_place(b, p);
    b << ALogStringL{p.func, static_cast<size_t>(p.func_len)};
    b.put(':');
    return b;
}
