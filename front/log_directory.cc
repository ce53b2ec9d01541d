/*
 * Opens the log directory, then the user's directory through that descriptor, and keeps only the
 * second for later callers.
 */
#include "front/log_directory.h"

#include <unistd.h>

#include "front/mount_state.h"
#include "src/common/checked_dir.h"

namespace {

int held_user_log_dir = -1;

}  // namespace

bool open_user_log_dir(const std::string& log_dir) {
    const int parent = open_checked_dir(log_dir, kLogDirRule);
    if (parent < 0) return false;
    const std::string dir = get_log_file_base_dir(log_dir);
    // Without a slash, npos + 1 wraps to 0, keeping the whole name.
    const int fd = open_checked_subdir(parent, log_dir, dir.substr(dir.rfind('/') + 1), kUserLogDirRule);
    close(parent);
    if (fd < 0) return false;
    held_user_log_dir = fd;
    return true;
}

int user_log_dir_fd() { return held_user_log_dir; }
