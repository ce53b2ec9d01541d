#pragma once
// File log outputs, rotated by size: P grows until it passes the limit, then
// P.1 .. P.(count-1) move up one index, the oldest goes, and P starts anew on
// the same descriptor number.

#include <atomic>
#include <cstdint>

#include "keltan/common/alog_output.h"

class LogOutputFile final : public BaseLogOutput {
public:
    static constexpr uint64_t kMinSizeLimit = 1 << 20;
    static constexpr int kMaxFileCount = 30;

    constexpr LogOutputFile() : BaseLogOutput(-1) {}
    explicit LogOutputFile(int fd) : BaseLogOutput(fd) {}

    void write(int level, const char* begin, const char* end) override;
    // Closes the file and frees an output made by new_log_output_file.
    void destruct() override;

    // Opens `path` (appending, created 0640, never through a symbolic link:
    // ELOOP) in place of the current file; 0, or -1 with errno and nothing
    // changed. The file's directory is held open: rotation renames and
    // reopens inside that directory, wherever its path leads later.
    int reopen_log_output_file(const char* path);
    // The same inside the open directory `dir_fd` (duplicated, the caller
    // keeps its own), which stands for the directory part of `path`; only the
    // last component of `path` is opened there.
    int reopen_log_output_file_in(int dir_fd, const char* path);
    void set_limits(uint64_t size_limit, int file_count);
    // Shifts the files named after the path up by one index.
    void log_file_rotate();
    // Rotates, then reopens the path onto the same descriptor number.
    void rotate_and_reopen();
    // Closes the file and forgets its path; -1 with EALREADY when there is none.
    int close_file();
    // Uses an open descriptor: no path, so no rotation.
    void use_descriptor(int fd);

    uint64_t size() const { return size_.load(); }

private:
    // Forgets the file's directory and path.
    void drop_path();

    uint64_t size_limit_ = 0;  // 0 = never rotate
    char* path_ = nullptr;     // as given, for messages
    const char* name_ = nullptr;  // the last component of path_
    int dir_fd_ = -1;             // the directory the names are taken in
    std::atomic<uint64_t> size_{0};
    int file_count_ = 10;  // files kept, the current one included
};

// A new file output on `path`; null with errno when it cannot be opened. With
// `rotate_now` a non-empty file is rotated away first.
ILogOutput* new_log_output_file(const char* path, uint64_t size_limit, int file_count, uint64_t throttle,
                                bool rotate_now);
// A new file output on an open descriptor (none when negative), never rotated.
ILogOutput* new_log_output_file(int fd, uint64_t throttle);

// Routes default_logger to the library's own file output, opened on `path`;
// 0, or -1 with errno.
int log_output_file(const char* path, uint64_t size_limit, int file_count, uint64_t throttle);
// The same with the file opened inside the open directory `dir_fd`, as
// LogOutputFile::reopen_log_output_file_in does.
int log_output_file_in(int dir_fd, const char* path, uint64_t size_limit, int file_count, uint64_t throttle);
// The same with an open descriptor; a negative one keeps the current file.
int log_output_file(int fd, uint64_t throttle);
// Closes the library's file output and puts default_logger back on stdout.
int log_output_file_close();
