#pragma once
// Whether the file system of a directory takes O_DIRECT; those that lack it
// refuse the open with EINVAL.

#include <fcntl.h>
#include <unistd.h>

#include <string>

inline bool direct_io_supported(const std::string& dir) {
    int fd = ::open((dir + "/.direct_probe").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink((dir + "/.direct_probe").c_str());
    return true;
}
