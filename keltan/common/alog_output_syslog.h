#pragma once
// An output that makes each line one record of the system log. Opening the log
// (ident, facility) is the caller's business; destroying the output closes it.

#include "keltan/common/alog_output.h"

class SyslogLogOutput final : public BaseLogOutput {
public:
    // Where records go: syslog(3) itself unless a test captures them.
    using Sink = void (*)(int priority, const char* format, ...);

    constexpr explicit SyslogLogOutput(Sink sink = nullptr) : BaseLogOutput(-1), sink_(sink) {}
    ~SyslogLogOutput();

    void write(int level, const char* begin, const char* end) override;

    // The syslog priority of a log level.
    static int priority(int level);

private:
    Sink sink_;
};
