/*
 * Turns each log line into one syslog record whose priority follows from the line's level.
 */
#include "keltan/common/alog_output_syslog.h"

#include <syslog.h>

#include "keltan/common/alog_level.h"

SyslogLogOutput::~SyslogLogOutput() {
    closelog();
}

int SyslogLogOutput::priority(int level) {
    switch (level) {
        case ALOG_DEBUG:
            return LOG_DEBUG;
        case ALOG_WARN:
            return LOG_WARNING;
        case ALOG_ERROR:
            return LOG_ERR;
        case ALOG_FATAL:
            return LOG_CRIT;
        default:  // INFO, TEMP, AUDIT
            return LOG_INFO;
    }
}

// The precision bounds the read, as the line has no terminator, and the fixed format keeps percent
// signs in it as plain text.
void SyslogLogOutput::write(int level, const char* begin, const char* end) {
    (sink_ ? sink_ : ::syslog)(priority(level), "%.*s", static_cast<int>(end - begin), begin);
}
