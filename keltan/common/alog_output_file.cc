/*
 * Appends log lines to a file and rotates it by size, both for outputs made on request and for the
 * one static output that default_logger can be routed to. Opening a path stores a descriptor, the
 * held directory and the name inside it; write() then counts bytes and, past the limit, shifts the
 * old files and puts a fresh one on the same descriptor number. The descriptor and path fields are
 * plain, so callers must not open, close or switch the file while other threads write.
 */
#include "keltan/common/alog_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "keltan/common/alog.h"

namespace {

constinit LogOutputFile default_file_output;

// Rotation of every file output is serialised; writers that cross the limit
// together rotate once.
std::mutex rotation_mutex;

// Every file output and every rotation opens its file here, inside the
// directory the output holds. Log files are often opened by root in a
// directory that others can write to: a planted symbolic link must not
// redirect the writes, and the lines are not for everyone to read.
int open_log_file(int dir_fd, const char* name) {
    return openat(dir_fd, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
}

bool file_exists(int dir_fd, const char* name) {
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The directory part of `path` ("/" for "/x", "." for "x"), held open.
int open_parent_dir(const char* path) {
    // The length keeps the trailing slash: "logs/a.log" gives 5 and the directory "logs/", while a
    // bare name gives 0 and leaves the "." in place.
    const size_t length = static_cast<size_t>(base_name(path) - path);
    char dir[4096] = ".";
    if (length >= sizeof(dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (length > 0) {
        memcpy(dir, path, length);
        dir[length] = '\0';
    }
    // O_PATH is enough for the *at calls and needs no read permission on the directory.
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// name.index into `out`, the name itself for index 0; false when it does not fit.
bool rotated_name(char (&out)[4096], const char* name, int index) {
    // snprintf returns the length the whole text needs, so 4096 or more means the name was cut.
    const int n =
        index ? snprintf(out, sizeof(out), "%s.%d", name, index) : snprintf(out, sizeof(out), "%s", name);
    return n >= 0 && static_cast<size_t>(n) < sizeof(out);
}

void write_raw(int fd, const char* text) {
    (void)!::write(fd, text, strlen(text));
}

}  // namespace

int LogOutputFile::reopen_log_output_file(const char* path) {
    const int dir_fd = open_parent_dir(path);
    if (dir_fd < 0) return -1;
    const int r = reopen_log_output_file_in(dir_fd, path);
    // close() may overwrite errno, which the caller reads after a failure.
    const int saved_errno = errno;
    close(dir_fd);
    errno = saved_errno;
    return r;
}

// Both new descriptors are obtained before the old file is touched, so failing to get either
// leaves the output as it was.
int LogOutputFile::reopen_log_output_file_in(int dir_fd, const char* path) {
    const int fd = open_log_file(dir_fd, base_name(path));
    if (fd < 0) return -1;
    const int held_dir = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (held_dir < 0) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return -1;
    }
    // Descriptors 0 to 2 are the process's standard streams and stay open.
    if (fd_ > 2 && fd_ != fd) close(fd_);
    drop_path();
    fd_ = fd;
    // Bytes already in an existing file count towards the limit; a target that cannot seek yields
    // -1, taken as 0.
    size_ = static_cast<uint64_t>(std::max<off_t>(lseek(fd, 0, SEEK_END), 0));
    path_ = strdup(path);
    name_ = base_name(path_);
    dir_fd_ = held_dir;
    return 0;
}

// name_ points into path_, so the two must be cleared together.
void LogOutputFile::drop_path() {
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
    free(path_);
    path_ = nullptr;
    name_ = nullptr;
}

// A limit below 1 MiB, 0 included, is raised to 1 MiB, and a count above 30 becomes 30.
void LogOutputFile::set_limits(uint64_t size_limit, int file_count) {
    size_limit_ = std::max(size_limit, kMinSizeLimit);
    file_count_ = std::min(file_count, kMaxFileCount);
}

void LogOutputFile::write(int, const char* begin, const char* end) {
    if (fd_ < 0) return;
    write_log_line(fd_, begin, end);
    throttle();
    if (!path_ || size_limit_ == 0) return;
    // fetch_add returns the size before this line, so the length is added once more to get the
    // total. With a limit of 1048576, a 100-byte line at size 1048500 makes 1048600 and goes on to
    // rotate; the line itself has already gone to the old file.
    if (size_.fetch_add(static_cast<uint64_t>(end - begin)) + static_cast<uint64_t>(end - begin) <=
        size_limit_)
        return;
    std::lock_guard<std::mutex> lock(rotation_mutex);
    // A thread that waited for the lock finds the size reset by the one before it and leaves the
    // new file alone.
    if (size_.load() > size_limit_) rotate_and_reopen();
}

// Finds the first free index, then works downwards so that no rename overwrites a file still to be
// moved. With a count of 3 and P, P.1 and P.2 present, the first free index is 3: P.2 is deleted,
// P.1 becomes P.2 and P becomes P.1. A gap lower down absorbs the shift, and files above it stay
// put.
void LogOutputFile::log_file_rotate() {
    // When an earlier rotation moved the file but could not open a new one, the name is gone and a
    // retry shifts nothing more.
    if (!name_ || !file_exists(dir_fd_, name_)) return;
    char from[4096], to[4096];
    int first_missing = 1;
    for (;; ++first_missing) {
        if (!rotated_name(to, name_, first_missing)) return;
        if (!file_exists(dir_fd_, to)) break;
    }
    for (int i = first_missing; i >= 1; --i) {
        if (!rotated_name(from, name_, i - 1) || !rotated_name(to, name_, i)) return;
        if (i < file_count_)
            renameat(dir_fd_, from, dir_fd_, to);
        else
            unlinkat(dir_fd_, from, 0);
    }
}

// The old descriptor stays open until dup2 replaces it, so after a failed open the message and
// later lines still go to the old file.
void LogOutputFile::rotate_and_reopen() {
    log_file_rotate();
    const int fd = open_log_file(dir_fd_, name_);
    if (fd < 0) {
        // The size stays above the limit, so the next line tries again.
        write_raw(fd_, "failed to open log output file: ");
        write_raw(fd_, path_);
        write_raw(fd_, "\n");
        return;
    }
    size_.store(0);
    // dup2 swaps the file behind fd_ in one step, so threads writing to that number need no new
    // value.
    dup2(fd, fd_);
    close(fd);
}

int LogOutputFile::close_file() {
    if (fd_ < 0) {
        errno = EALREADY;
        return -1;
    }
    close(fd_);
    fd_ = -1;
    drop_path();
    return 0;
}

void LogOutputFile::use_descriptor(int fd) {
    if (fd < 0) return;
    if (fd_ > 2 && fd_ != fd) close(fd_);
    fd_ = fd;
    drop_path();
}

void LogOutputFile::destruct() {
    close_file();
    delete this;
}

ILogOutput* new_log_output_file(const char* path, uint64_t size_limit, int file_count, uint64_t throttle,
                                bool rotate_now) {
    auto* output = new LogOutputFile;
    if (output->reopen_log_output_file(path) < 0) {
        // Logging the failure may change errno, which callers use to learn why the open failed.
        const int saved_errno = errno;
        delete output;
        LOG_ERROR("Failed to open log file ", path);
        errno = saved_errno;
        return nullptr;
    }
    output->set_limits(size_limit, file_count);
    output->set_throttle(throttle);
    // Must follow set_limits(), because rotation uses the file count to decide what is deleted.
    if (rotate_now && output->size() > 0) output->rotate_and_reopen();
    return output;
}

ILogOutput* new_log_output_file(int fd, uint64_t throttle) {
    auto* output = new LogOutputFile(fd);
    output->set_throttle(throttle);
    return output;
}

namespace {

// default_logger to the library's file output once `opened` (the result of
// opening it on `path`) says the file is open; the result, logged on failure.
int route_default_logger_to_file(int opened, const char* path, uint64_t size_limit, int file_count,
                                 uint64_t throttle) {
    // On failure default_logger keeps whatever output it has, and the limits and throttle stay
    // unchanged.
    if (opened < 0) {
        const int saved_errno = errno;
        LOG_ERROR("Fail to open log file ", path);
        errno = saved_errno;
        return -1;
    }
    default_file_output.set_limits(size_limit, file_count);
    default_file_output.set_throttle(throttle);
    default_logger.output = &default_file_output;
    return 0;
}

}  // namespace

int log_output_file(const char* path, uint64_t size_limit, int file_count, uint64_t throttle) {
    return route_default_logger_to_file(default_file_output.reopen_log_output_file(path), path, size_limit,
                                        file_count, throttle);
}

int log_output_file_in(int dir_fd, const char* path, uint64_t size_limit, int file_count, uint64_t throttle) {
    return route_default_logger_to_file(default_file_output.reopen_log_output_file_in(dir_fd, path), path,
                                        size_limit, file_count, throttle);
}

// Even with a negative descriptor the throttle is applied and default_logger is routed here.
int log_output_file(int fd, uint64_t throttle) {
    default_file_output.use_descriptor(fd);
    default_file_output.set_throttle(throttle);
    default_logger.output = &default_file_output;
    return 0;
}

int log_output_file_close() {
    default_file_output.close_file();
    // A logger that has since been pointed at another output is left alone.
    if (default_logger.output == &default_file_output) default_logger.output = log_output_stdout;
    return 0;
}
