#pragma once
// Log statements. Each statement is a line formatted into a buffer on the
// caller's stack: a constant record of where it stands, a prologue with time,
// level and thread, the message pieces, a newline and one call of the output.
// Nothing is allocated and no lock is taken; a statement below its logger's
// level costs one comparison and evaluates none of its arguments.
//
//   LOG_ERROR("failed to add eventfd(", fd, ")");
//   LOG_INFO("open ` with flags `", path, flags);   // values replace the backticks
//   LOG_ERRNO_RETURN(0, -1, "failed to open ", path);  // + " errno=2(No such ...)"
//
// The first piece of a statement must be a string literal: the message text.
// <syslog.h> defines LOG_DEBUG and LOG_INFO too: keep it out of files that log.

#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "keltan/common/alog_formatter.h"
#include "keltan/common/alog_level.h"
#include "keltan/common/alog_output.h"

// A statement of level L writes only when L >= level; a level above 6 silences all.
// A logger may be pointed elsewhere while other threads log (tests capture the
// lines of running threads): a statement reads each field once, the level with
// a relaxed load (all that a filtered statement costs), the output with an
// acquire load that pairs with the store, so the output is seen fully set up.
struct Logger {
    std::atomic<ILogOutput*> output;
    std::atomic<unsigned int> level;

    constexpr Logger(ILogOutput* out, unsigned int lvl) : output(out), level(lvl) {}
    Logger(const Logger& other) : Logger(other.output.load(), other.level.load()) {}
    Logger& operator=(const Logger& other) {
        output.store(other.output.load(), std::memory_order_release);
        level.store(other.level.load(), std::memory_order_relaxed);
        return *this;
    }
};
extern Logger default_logger;                 // runtime statements, DEBUG to TEMP
extern Logger default_audit_logger;           // AUDIT statements
extern std::atomic<ILogOutput*>& log_output;  // default_logger.output
extern std::atomic<unsigned int>& log_output_level;

// Where a statement stands; one constant record per statement.
struct Prologue {
    const char* func;
    const char* file;  // base name
    int func_len;
    int file_len;
    int line;
    int level;
};

// Text of a string literal; the length is known at compile time.
struct ALogString {
    const char* s;
    size_t len;
};
// Text with a run-time length.
struct ALogStringL {
    const char* s;
    size_t len;
};
// NUL-terminated text; null prints as nothing.
struct ALogStringPChar {
    const char* s;
};

// An errno value; 0 stands for errno as it is when the line is formatted.
struct ERRNO {
    int no;
    constexpr explicit ERRNO(int n = 0) : no(n) {}
};

// Prints as "[name=value]".
template <class T>
struct NamedValue {
    ALogStringL name;
    const T& value;
    template <size_t N>
    NamedValue(const char (&n)[N], const T& v) : name{n, N - 1}, value(v) {}
};
template <size_t N, class T>
NamedValue(const char (&)[N], const T&) -> NamedValue<T>;

// The line being formatted. A line, newline included, is at most 4094 bytes;
// the destructor ends it and hands it to the output, so the line is written
// even when formatting is left early.
struct LogBuffer : ALogBuffer {
    static constexpr uint32_t kMaxLine = 4094;

    int level = 0;  // set by the prologue
    ILogOutput* output;
    char buf[4096];

    explicit LogBuffer(ILogOutput* out) : ALogBuffer{buf, kMaxLine}, output(out) {}
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;
    ~LogBuffer() {
        put('\n');
        output->write(level, buf, ptr);
    }

    template <class... Ts>
    LogBuffer& printf(Ts&&... xs);
};

// --- Appending the argument types ------------------------------------------

inline LogBuffer& operator<<(LogBuffer& b, ALogString x) {
    b.append(x.s, x.len);
    return b;
}
inline LogBuffer& operator<<(LogBuffer& b, ALogStringL x) {
    b.append(x.s, x.len);
    return b;
}
inline LogBuffer& operator<<(LogBuffer& b, ALogStringPChar x) {
    if (x.s) b.append(x.s, strlen(x.s));
    return b;
}
// Constant character arrays are taken for literals: their whole length counts.
template <size_t N>
LogBuffer& operator<<(LogBuffer& b, const char (&s)[N]) {
    return b << ALogString{s, N - 1};
}
// A writable character array is a buffer: its text ends at the first NUL.
template <size_t N>
LogBuffer& operator<<(LogBuffer& b, char (&s)[N]) {
    return b << ALogStringL{s, strnlen(s, N)};
}
template <class T>
requires std::is_same_v < std::remove_cv_t<T>,
char > LogBuffer& operator<<(LogBuffer& b, T* const& s) {
    return b << ALogStringPChar{s};
}
// std::string, std::string_view, estring, estring_view and the like.
template <class S>
requires requires(const S& s) {
    { s.data() } -> std::convertible_to<const char*>;
    { s.size() } -> std::convertible_to<size_t>;
}
LogBuffer& operator<<(LogBuffer& b, const S& s) {
    return b << ALogStringL{s.data(), static_cast<size_t>(s.size())};
}

// Exactly a char: nothing else converts to a single byte by accident.
template <class C>
requires std::is_same_v<C, char> LogBuffer& operator<<(LogBuffer& b, C c) {
    b.put(c);
    return b;
}
// Plain integers are written only when three bytes per byte of the value are
// left, so a number is never cut short.
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, char>)LogBuffer& operator<<(LogBuffer& b, T x) {
    if (b.size < 3 * sizeof(T)) return b;
    uint64_t magnitude = static_cast<uint64_t>(x);
    if constexpr (std::is_signed_v<T>) {
        if (x < 0) {
            b.put('-');
            magnitude = 0 - magnitude;
        }
    }
    log_formatter.put_integer(b, magnitude);
    return b;
}
// Enumerations print as their number.
template <class E>
requires std::is_enum_v<E> LogBuffer& operator<<(LogBuffer& b, E e) {
    return b << static_cast<std::underlying_type_t<E>>(e);
}
// Pointers print as 16 upper-case hexadecimal digits.
template <class T>
requires(!std::is_same_v<std::remove_cv_t<T>, char>) LogBuffer& operator<<(LogBuffer& b, T* const& p) {
    log_formatter.put_integer_hbo(b, HEX(reinterpret_cast<uintptr_t>(p)).width(16).padding('0'));
    return b;
}
inline LogBuffer& operator<<(LogBuffer& b, ALogInteger x) {
    log_formatter.put(b, x);
    return b;
}
inline LogBuffer& operator<<(LogBuffer& b, const FP& x) {
    log_formatter.put(b, x);
    return b;
}
LogBuffer& operator<<(LogBuffer& b, ERRNO e);
template <class T>
LogBuffer& operator<<(LogBuffer& b, const NamedValue<T>& x) {
    b.put('[');
    b << x.name;
    b.put('=');
    b << x.value;
    b.put(']');
    return b;
}

// The runtime's prologue: time, level cell, thread, then (except for AUDIT)
// file, line and function.
LogBuffer& operator<<(LogBuffer& b, const Prologue& p);
// The statement's place as "file:line|", shared with programs' own prologues.
void put_log_place(LogBuffer& b, const Prologue& p);

template <class... Ts>
LogBuffer& LogBuffer::printf(Ts&&... xs) {
    (*this << ... << xs);
    return *this;
}

// --- Message texts with backtick placeholders --------------------------------

namespace ConstString {

// A message text whose backticks are found at compile time.
struct TString {
    static constexpr unsigned kMaxHoles = 16;

    const char* text;
    uint32_t len;
    uint32_t holes = 0;
    uint32_t pos[kMaxHoles] = {};

    template <size_t N>
    consteval TString(const char (&s)[N]) : text(s), len(N - 1) {
        for (uint32_t i = 0; i < len; ++i) {
            if (s[i] != '`') continue;
            if (holes == kMaxHoles) throw "too many placeholders in a log message";
            pos[holes++] = i;
        }
    }
};

}  // namespace ConstString

struct STFMTLogBuffer : LogBuffer {
    using LogBuffer::LogBuffer;

    // Each value takes the place of the next backtick; once none is left, the
    // rest of the text and then the remaining values follow.
    template <class... Ts>
    void print_fmt(const ConstString::TString& fmt, Ts&&... values) {
        uint32_t from = 0;
        uint32_t i = 0;
        auto one = [&](auto& value) {
            if (i < fmt.holes) {
                append(fmt.text + from, fmt.pos[i] - from);
                from = fmt.pos[i] + 1;
            } else if (i == fmt.holes) {
                append(fmt.text + from, fmt.len - from);
                from = fmt.len;
            }
            *this << value;
            ++i;
        };
        (one(values), ...);
        (void)one;  // unused when there are no values
        if (from < fmt.len) append(fmt.text + from, fmt.len - from);
    }
};

// Formats and writes one line. A program with a prologue of its own passes its
// own record, for which it defines operator<< (put_log_time and
// log_level_cells help), and keeps the buffer, the values and the outputs.
template <class PrologueRecord, class... Ts>
[[gnu::noinline]] void log_statement(ILogOutput* output, const PrologueRecord& prologue,
                                     const ConstString::TString& fmt, Ts&&... values) {
    STFMTLogBuffer buf(output);
    buf << prologue;
    buf.print_fmt(fmt, values...);
}

// --- Statement forms ---------------------------------------------------------

#define KELTAN_LOG_TO_(logger, lvl, fmt, ...)                                                               \
    do {                                                                                                    \
        if ((lvl) >= (logger).level.load(std::memory_order_relaxed)) [[unlikely]] {                         \
            static constexpr Prologue alog_prologue_{                                                       \
                __func__, __FILE_NAME__, sizeof(__func__) - 1, sizeof(__FILE_NAME__) - 1, __LINE__, (lvl)}; \
            static constexpr ::ConstString::TString alog_fmt_{fmt};                                         \
            ::log_statement((logger).output.load(std::memory_order_acquire), alog_prologue_,                \
                            alog_fmt_ __VA_OPT__(, ) __VA_ARGS__);                                          \
        }                                                                                                   \
    } while (0)

#define LOG_DEBUG(...) KELTAN_LOG_TO_(::default_logger, ALOG_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) KELTAN_LOG_TO_(::default_logger, ALOG_INFO, __VA_ARGS__)
#define LOG_WARN(...) KELTAN_LOG_TO_(::default_logger, ALOG_WARN, __VA_ARGS__)
#define LOG_ERROR(...) KELTAN_LOG_TO_(::default_logger, ALOG_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) KELTAN_LOG_TO_(::default_logger, ALOG_FATAL, __VA_ARGS__)
#define LOG_TEMP(...) KELTAN_LOG_TO_(::default_logger, ALOG_TEMP, __VA_ARGS__)
#define LOG_AUDIT(...) KELTAN_LOG_TO_(::default_audit_logger, ALOG_AUDIT, __VA_ARGS__)

// Logs at ERROR, sets errno to `code` (or keeps the caller's errno when `code`
// is 0) and returns `value` from the enclosing function.
#define LOG_ERROR_RETURN(code, value, ...) ALOG_ERROR_RETURN_WITH_(LOG_ERROR, code, value, __VA_ARGS__)
// The same with " errno=N(text)" of the errno current at the start appended.
#define LOG_ERRNO_RETURN(code, value, ...) ALOG_ERRNO_RETURN_WITH_(LOG_ERROR, code, value, __VA_ARGS__)

// The two forms above over any ERROR statement `log_error`, so that a program
// with statements of its own keeps their meaning.
#define ALOG_ERROR_RETURN_WITH_(log_error, code, value, ...) \
    do {                                                     \
        const int alog_code_ = (code);                       \
        const int alog_saved_errno_ = errno;                 \
        log_error(__VA_ARGS__);                              \
        errno = alog_code_ ? alog_code_ : alog_saved_errno_; \
        return value;                                        \
    } while (0)

#define ALOG_ERRNO_RETURN_WITH_(log_error, code, value, fmt, ...)    \
    do {                                                             \
        const int alog_code_ = (code);                               \
        const ERRNO alog_errno_{errno};                              \
        log_error(fmt __VA_OPT__(, ) __VA_ARGS__, ' ', alog_errno_); \
        errno = alog_code_ ? alog_code_ : alog_errno_.no;            \
        return value;                                                \
    } while (0)
