/*
 * Routes the program's log lines and the default logger to standard output, syslog or a log file,
 * and writes the prologue of program lines. The set_ functions fill a Logger with one of three
 * shared output objects and a level; those for program lines then aim zelfs_logger_ptr at
 * zelfs_logger. The file output is opened here only by set_zelfs_log_setting() and its _in
 * variant, which also set the limits and throttle for both loggers that may share it.
 */
#include "src/common/zelfs_log.h"

#include <unistd.h>

#include "keltan/common/alog_output_file.h"
#include "keltan/common/alog_output_syslog.h"
#include "keltan/common/alog_time.h"
#include "keltan/thread/thread.h"
#include "src/common/zelfs_syslog.h"

constinit StdLogOutput _zelfs_log_output_stdout;
constinit SyslogLogOutput _zelfs_log_output_syslog;
constinit LogOutputFile zelfs_log_output_file;

constinit Logger zelfs_logger = {&_zelfs_log_output_stdout, ALOG_DEBUG};
// Until one of the set_zelfs_log_ functions succeeds, program lines follow default_logger, its
// output and level included.
constinit Logger* zelfs_logger_ptr = &default_logger;

namespace {

// Taken with the first program line, so that a process that detached before
// setting logging up logs its own id.
int log_pid() {
    static const int pid = getpid();
    return pid;
}

// The first six characters of the runtime's cell: "|INFO ", without "|th=".
constexpr unsigned kProgramLevelCellLen = 6;

}  // namespace

LogBuffer& operator<<(LogBuffer& b, const ZelfsPrologue& z) {
    const Prologue& p = z.site;
    put_log_time(b);
    b.level = p.level;
    // The unsigned cast turns a negative level into a huge one, so a single comparison keeps the
    // index into the cell table from running off either end.
    if (static_cast<unsigned>(p.level) <= ALOG_AUDIT && b.size >= kProgramLevelCellLen)
        b.append(log_level_cells + p.level * kLogLevelCellLen, kProgramLevelCellLen);
    b << "|pid=" << log_pid() << "|th=" << static_cast<const void*>(keltan::CURRENT);
    b.put('|');
    if (p.level != ALOG_AUDIT) put_log_place(b, p);
    return b;
}

namespace {

// The program's lines to its file output once `opened` (the result of
// opening it on `path`) says the file is open; the result, logged on failure.
int route_zelfs_logger_to_file(int opened, const char* path, uint64_t max_size, int max_count, uint64_t throttle,
                               int level) {
    // On failure this logs through whichever logger is current and returns early, so zelfs_logger
    // and zelfs_logger_ptr stay as they were.
    if (opened < 0) ZLOG_ERROR_RETURN(0, -1, "Fail to open log file ", path);
    zelfs_log_output_file.set_limits(max_size, max_count);
    zelfs_log_output_file.set_throttle(throttle);
    zelfs_logger = {&zelfs_log_output_file, static_cast<unsigned>(level)};
    zelfs_logger_ptr = &zelfs_logger;
    return 0;
}

}  // namespace

int set_zelfs_log_setting(const char* path, uint64_t max_size, int max_count, uint64_t throttle, int level) {
    return route_zelfs_logger_to_file(zelfs_log_output_file.reopen_log_output_file(path), path, max_size, max_count,
                                      throttle, level);
}

int set_zelfs_log_setting_in(int dir_fd, const char* path, uint64_t max_size, int max_count, uint64_t throttle,
                             int level) {
    return route_zelfs_logger_to_file(zelfs_log_output_file.reopen_log_output_file_in(dir_fd, path), path, max_size,
                                      max_count, throttle, level);
}

void set_zelfs_log_to_stdout(int level) {
    zelfs_logger = {&_zelfs_log_output_stdout, static_cast<unsigned>(level)};
    zelfs_logger_ptr = &zelfs_logger;
}

void set_zelfs_log_to_syslog(int level) {
    open_zelfs_syslog();
    zelfs_logger = {&_zelfs_log_output_syslog, static_cast<unsigned>(level)};
    zelfs_logger_ptr = &zelfs_logger;
}

void set_default_logger_output_to_syslog(int level) {
    // Program lines follow this change too while zelfs_logger_ptr still points at default_logger.
    default_logger = {&_zelfs_log_output_syslog, static_cast<unsigned>(level)};
}

void set_default_logger_output_to_zelfs_log_file(int level) {
    default_logger = {&zelfs_log_output_file, static_cast<unsigned>(level)};
}

void release_assert_fail(const char* file, int line, const char* expr) {
    // Logged first, because the trap ends the process at once, with no return to the caller and no
    // destructors run.
    ZLOG_ERROR("RELEASE_ASSERT failed at `:`: `", file, line, expr);
    __builtin_trap();
}
