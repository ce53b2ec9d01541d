#pragma once
// A descriptor handed over with --fuse_device_fd must be the FUSE device of
// a mount: any other open file (standard input on /dev/null, a log file...)
// would be served as one, and the mount would report success with nothing
// mounted.

#include <string>

// Why `fd` cannot serve as the mount's FUSE device, or empty when it can:
// open, the character device /dev/fuse is, with a mounted connection.
// `background`: standard input, output and error are pointed at /dev/null
// when the mount detaches, so they cannot carry the device then.
std::string fuse_device_fd_problem(int fd, bool background);
