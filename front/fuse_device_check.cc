#include "front/fuse_device_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include "src/common/utils.h"

std::string fuse_device_fd_problem(int fd, bool background) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return "not an open descriptor";
    struct stat device;
    if (!S_ISCHR(st.st_mode) || stat("/dev/fuse", &device) != 0 || !S_ISCHR(device.st_mode) ||
        st.st_rdev != device.st_rdev)
        return "not the FUSE device /dev/fuse";
    // The device reports an error on poll before it is mounted and once its
    // connection has ended.
    if (!is_valid_fd(fd)) return "the FUSE device has no mounted connection";
    if (background && fd <= STDERR_FILENO)
        return "a standard stream, which the mount points at /dev/null when it detaches; use -f or another "
               "descriptor";
    return {};
}
