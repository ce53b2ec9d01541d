#pragma once
// What the mount start-up decides once and its later steps read.

#include <string>

// The normalised mount point; empty when a FUSE device descriptor is used.
extern std::string g_mountpoint;
// The log target chosen from log_dir.
extern bool g_log_to_syslog;
extern bool g_log_to_stdout;

// 1 when the directory holds an entry, 0 when it holds none, -1 with errno
// when it cannot be read.
int check_dir_empty(const std::string& path);

// log_dir joined with the name (or, without one, the id) of the running user.
std::string get_log_file_base_dir(const std::string& log_dir);

// Tells the user how the mount went: the success line, or the reason of the
// failure (when there is one and the log is not on the console already)
// and where the log is.
void log_exit_error(char status, const std::string& reason);
