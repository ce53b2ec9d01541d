#include "front/log_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "front/mount_state.h"

namespace {

constexpr mode_t kUserLogDirMode = 0700;

int held_user_log_dir = -1;

bool refuse(const std::string& dir, const char* why) {
    fprintf(stderr, "ERROR: log directory %s %s\n", dir.c_str(), why);
    return false;
}

bool refuse_errno(const std::string& dir, const char* what) {
    fprintf(stderr, "ERROR: cannot %s log directory %s: %s\n", what, dir.c_str(), strerror(errno));
    return false;
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

// Whether the directory that holds the users' directories keeps them apart.
bool check_shared_dir(int fd, const std::string& dir) {
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse_errno(dir, "read");
    if (st.st_uid != 0 && st.st_uid != getuid()) return refuse(dir, "is owned by another user");
    if (writable_by_others(st) && !(st.st_mode & S_ISVTX)) return refuse(dir, "is writable by others and not sticky");
    return true;
}

// The user's directory `name` inside `parent`, opened without following a
// link; -1 after saying why.
int open_own_dir(int parent, const std::string& name, const std::string& dir) {
    if (mkdirat(parent, name.c_str(), kUserLogDirMode) != 0 && errno != EEXIST) {
        refuse_errno(dir, "create");
        return -1;
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int open_errno = errno;
        struct stat st;
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            refuse(dir, "is a symbolic link");
        } else if (open_errno == ENOTDIR) {
            refuse(dir, "is not a directory");
        } else {
            errno = open_errno;
            refuse_errno(dir, "open");
        }
        return -1;
    }
    struct stat st;
    const char* why = fstat(fd, &st) != 0  ? "cannot be read"
                      : st.st_uid != getuid() ? "is not owned by the mount's user"
                      : writable_by_others(st) ? "is writable by others"
                                               : nullptr;
    if (why) {
        close(fd);
        refuse(dir, why);
        return -1;
    }
    return fd;
}

}  // namespace

bool open_user_log_dir(const std::string& log_dir) {
    const int parent = open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return refuse_errno(log_dir, "open");
    const std::string dir = get_log_file_base_dir(log_dir);
    const int fd = check_shared_dir(parent, log_dir) ? open_own_dir(parent, dir.substr(dir.rfind('/') + 1), dir) : -1;
    close(parent);
    if (fd < 0) return false;
    held_user_log_dir = fd;
    return true;
}

int user_log_dir_fd() { return held_user_log_dir; }
