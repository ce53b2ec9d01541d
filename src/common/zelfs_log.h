#pragma once
// The program's log statements, over the runtime's logging. A program line
// carries the process id and leaves out the function name:
//
//   2024/05/01 12:00:03.000123|INFO |pid=4242|th=0000000000000000|metrics.cc:135|Create metrics collector
//
//   ZLOG_INFO("open ` with flags `", path, flags);   // values replace the backticks
//   ZLOG_ERRNO_RETURN(0, -1, "failed to open ", path);  // + " errno=2(No such ...)"
//   ZLOG_EVERY_1000(ERROR, "Fail to read dirty file: `", path);  // 1st, 1001st, ... hit
//   RELEASE_ASSERT(inode->is_dir());
//
// Until logging is set up (set_zelfs_log_*), the statements write through the
// runtime's default logger in the runtime's format, so that lines of the
// option checks at start-up are not lost.

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "keltan/common/alog.h"

// One constant record per statement: the runtime's record of where it stands,
// printed with the program's prologue.
struct ZelfsPrologue {
    Prologue site;
};
// Time, level cell, "|pid=", the process id, "|th=", the keltan thread, "|",
// then (except for AUDIT) "file:line|".
LogBuffer& operator<<(LogBuffer& b, const ZelfsPrologue& p);

// The program's logger, and the logger every program statement consults: the
// runtime's default_logger until set-up points it at zelfs_logger (which
// stays at DEBUG until then). The program sets both up before other threads
// exist; only the logger's fields change later, in tests (see Logger).
extern Logger zelfs_logger;
extern Logger* zelfs_logger_ptr;

// The program's outputs; they live as long as the process.
class StdLogOutput;
class SyslogLogOutput;
class LogOutputFile;
extern StdLogOutput _zelfs_log_output_stdout;
extern SyslogLogOutput _zelfs_log_output_syslog;
extern LogOutputFile zelfs_log_output_file;

// Opens `path` (appending, 0640, never through a symbolic link) as the
// program's log file, rotated past `max_size` bytes (at least 1 MiB) keeping
// `max_count` files (at most 30), and routes the program's lines there at
// `level`. 0, or -1 with errno, logged, and nothing changed.
int set_zelfs_log_setting(const char* path, uint64_t max_size, int max_count, uint64_t throttle, int level);
// The same with the file opened inside the open directory `dir_fd`, which
// stands for the directory part of `path`: neither the open nor a rotation
// follows the path again.
int set_zelfs_log_setting_in(int dir_fd, const char* path, uint64_t max_size, int max_count, uint64_t throttle,
                             int level);
// Program lines to standard output (ERROR and FATAL to standard error).
void set_zelfs_log_to_stdout(int level);
// Program lines to syslog, ident "zelfs2", with the process id.
void set_zelfs_log_to_syslog(int level);
// The runtime's own lines to the program's syslog output; after set_zelfs_log_to_syslog.
void set_default_logger_output_to_syslog(int level);
// The runtime's own lines, in the runtime's format, to the program's log file.
void set_default_logger_output_to_zelfs_log_file(int level);

// Logs the failed assertion at ERROR and stops the process with a trap, without unwinding.
[[noreturn]] void release_assert_fail(const char* file, int line, const char* expr);

template <class... Ts>
inline void __zelfs_log__(ILogOutput* output, const ZelfsPrologue& prologue, const ConstString::TString& fmt,
                          Ts&&... values) {
    ::log_statement(output, prologue, fmt, values...);
}

// After set-up a filtered statement costs one relaxed load of zelfs_logger's
// level and a comparison, and its values are not evaluated. Until then zelfs_logger
// stays at DEBUG, so the statement goes on to the runtime's logger, its level
// and its format.
#define ZELFS_LOG_(lvl, fmt, ...)                                                                           \
    do {                                                                                                    \
        if ((lvl) >= ::zelfs_logger.level.load(std::memory_order_relaxed)) [[unlikely]] {                   \
            static constexpr ::ZelfsPrologue zlog_prologue_{{__func__, __FILE_NAME__, sizeof(__func__) - 1, \
                                                             sizeof(__FILE_NAME__) - 1, __LINE__, (lvl)}};  \
            static constexpr ::ConstString::TString zlog_fmt_{fmt};                                         \
            if (::zelfs_logger_ptr == &::zelfs_logger)                                                      \
                ::__zelfs_log__(::zelfs_logger.output.load(std::memory_order_acquire), zlog_prologue_,      \
                                zlog_fmt_ __VA_OPT__(, ) __VA_ARGS__);                                      \
            else if ((lvl) >= ::zelfs_logger_ptr->level.load(std::memory_order_relaxed))                    \
                ::log_statement(::zelfs_logger_ptr->output.load(std::memory_order_acquire),                 \
                                zlog_prologue_.site, zlog_fmt_ __VA_OPT__(, ) __VA_ARGS__);                 \
        }                                                                                                   \
    } while (0)

#define ZLOG_DEBUG(...) ZELFS_LOG_(ALOG_DEBUG, __VA_ARGS__)
#define ZLOG_INFO(...) ZELFS_LOG_(ALOG_INFO, __VA_ARGS__)
#define ZLOG_WARN(...) ZELFS_LOG_(ALOG_WARN, __VA_ARGS__)
#define ZLOG_ERROR(...) ZELFS_LOG_(ALOG_ERROR, __VA_ARGS__)
#define ZLOG_FATAL(...) ZELFS_LOG_(ALOG_FATAL, __VA_ARGS__)
#define ZLOG_TEMP(...) ZELFS_LOG_(ALOG_TEMP, __VA_ARGS__)
#define ZLOG_AUDIT(...) ZELFS_LOG_(ALOG_AUDIT, __VA_ARGS__)

// Logs at ERROR, sets errno to `code` (or keeps the caller's errno when `code`
// is 0) and returns `value` from the enclosing function.
#define ZLOG_ERROR_RETURN(code, value, ...) ALOG_ERROR_RETURN_WITH_(ZLOG_ERROR, code, value, __VA_ARGS__)
// The same with " errno=N(text)" of the errno current at the start appended.
#define ZLOG_ERRNO_RETURN(code, value, ...) ALOG_ERRNO_RETURN_WITH_(ZLOG_ERROR, code, value, __VA_ARGS__)

// The statement ZLOG_<level> on the 1st, 1001st, 2001st ... time this site is
// reached; every hit counts, the level is checked as usual when the line is due.
#define ZLOG_EVERY_1000(level, ...)                                                                    \
    do {                                                                                               \
        static constinit std::atomic<uint64_t> zlog_hits_{0};                                          \
        if (zlog_hits_.fetch_add(1, std::memory_order_relaxed) % 1000 == 0) ZLOG_##level(__VA_ARGS__); \
    } while (0)

// An assertion that stays in release builds.
#define RELEASE_ASSERT(expr)                                       \
    do {                                                           \
        if (!(expr)) [[unlikely]]                                  \
            ::release_assert_fail(__FILE_NAME__, __LINE__, #expr); \
    } while (0)
