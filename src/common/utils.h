#pragma once
// Free functions shared by the mount program and the file system: strings,
// byte sizes, paths, times, child processes and daemonising. None keeps state
// between calls.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True for the C locale's white space: space, \t, \n, \v, \f, \r.
bool is_white_space(char c);

// `text` without the characters at either end for which `pred` holds.
std::string_view trim_string_view(std::string_view text, const std::function<bool(char)>& pred);

// A byte count: decimal digits, then an optional binary unit K, M, G, T or P,
// in any case, optionally followed by "i" and/or "B" (1K = 1KiB = 1kb = 1024);
// white space around it is allowed, inside it not. Empty when malformed or
// larger than 64 bits.
std::optional<uint64_t> parse_bytes_string(std::string_view text);

// True for the bytes below 0x20 and 0x7f: a line end, tab, escape...
bool is_control_char(char c);
// `text` with each control character written as \n, \r, \t or \xHH, so
// that it shows on one line of a terminal and cannot steer it.
std::string escape_control_chars(std::string_view text);

// The pieces of `text` between the occurrences of `delimiter`, empty pieces
// included; an empty delimiter gives the whole text (nothing for an empty
// text).
std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter);

// `a` and `b` joined by one "/" unless either side already has it there.
std::string join_paths(const std::string& a, const std::string& b);

// `path` with one "/" added unless it is empty or ends with one.
std::string add_backslash(const std::string& path);
// `path` without a leading "/".
std::string remove_prepend_backslash(const std::string& path);
// True when `child` lies strictly below `parent` ("/a" is not a parent of
// "/ab").
bool is_subdir(const std::string& parent, const std::string& child);

// The absolute, lexically normal form of `path` (".", ".." and repeated "/"
// resolved, symbolic links not followed) without a trailing "/"; empty on
// failure.
std::string normalize_path(std::string_view path);

// The start-up checks of the directory options; they run before logging is
// set up, so they report to standard error with "ERROR: " lines.
//
// Normalises an absolute directory option in place; an empty one is left be.
bool normalize_dir_flag(std::string& dir);
// True, after saying why, when `a` and `b` are the same directory or nested.
bool dir_conflict(const std::string& a, const std::string& b);
// Checks the log, disk-cache and staging directories against each other and
// the mount point, then opens each that is set with the checks of
// checked_dir.h, making what is missing (the log directory with
// `log_dir_mode`). Empty values are not checked.
bool validate_dir_params(std::string_view log_dir, std::string_view cache_dir, std::string_view temp_dir,
                         std::string_view mountpoint, mode_t log_dir_mode);

// Seconds since the epoch of a UTC time "YYYY-MM-DDThh:mm:ssZ" (what follows
// it is ignored); 0 when the text is shorter or does not match.
time_t parse_iso8601_time(std::string_view text);

// CityHash128 of `text`, low half first, each half little-endian, in URL-safe
// Base64 without padding: 22 characters of A-Z a-z 0-9 - _.
std::string cityhash128_base64url(std::string_view text);

// The resident set size of the process in KiB, -1 when unknown.
long get_physical_memory_KiB();

// Adds O_NONBLOCK to the descriptor's status flags; the last fcntl's result.
int set_nonblocking(int fd);

// False for a descriptor that is not open or reports an error when polled
// (for at most a second).
bool is_valid_fd(int fd);

// The words of a command line as the shell would split them, without command
// substitution and with undefined variables refused: 0, or the negated
// wordexp error with `out` empty.
int split_command_tokens(const std::string& command, std::vector<std::string>& out);

// How a run of run_process_safe ended beyond its result.
struct ProcessEnd {
    int start_errno = 0;  // why the program could not be started (ENOENT: no such program)
    int signal = 0;       // the signal that ended it
};

// Runs argv[0] (no PATH search) with the arguments `argv`, the environment
// and standard input inherited but no other descriptor, in a process group
// of its own with no signal blocked and every disposition the default, and
// collects its standard output and error, each up to `max_output` bytes. The
// exit status (0-255; the errno when it could not be started); -EINVAL for
// an empty argv; -ENOMEM when a stream passes the cap and -ETIMEDOUT when
// `timeout_s` (> 0) whole seconds pass, its whole process group being killed
// then; -1 when it could not be started or did not exit normally. `end`, if
// given, tells which. The child is always reaped. Blocks the calling OS
// thread.
int run_process_safe(const std::vector<std::string>& argv, std::string& out, std::string& err,
                     size_t max_output, int timeout_s, ProcessEnd* end = nullptr);

// The status byte reported when the child ended without writing one.
constexpr char kDaemonChildLost = -ECHILD;
// Detaches the process unless `foreground` is set (then it only moves to "/").
// The parent waits for the child's status byte on `status_fd`, hands it to
// `on_status` and exits with the status that returns; it closes `status_write_fd` first, so a child
// that dies without writing reports kDaemonChildLost instead of hanging the
// parent. A failure status may be followed by one line telling why, handed on
// with it (empty when none came). The child starts a new session in "/" with
// its standard streams on /dev/null and returns 0; -1 when the fork or the
// session fails.
int daemonize(int foreground, int status_fd, int status_write_fd,
              const std::function<int(char, const std::string&)>& on_status);
