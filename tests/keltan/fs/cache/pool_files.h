#pragma once
// Media directories for the file cache pool tests: files whose blocks are
// allocated without writing data, their allocated sizes, and the disk cache's
// media stack over a directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "keltan/fs/aligned_file.h"
#include "keltan/fs/localfs.h"
#include "keltan/fs/path.h"

// Makes `path` (and its directories) with `bytes` allocated and as its size.
inline bool make_allocated_file(const std::string& path, off_t bytes) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    bool ok = bytes == 0 || ::fallocate(fd, 0, 0, bytes) == 0;
    ::close(fd);
    return ok;
}

// Allocated bytes of a file; -1 when it is not there.
inline int64_t allocated_bytes(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_blocks) * 512;
}

// The cache directory as the disk cache sees it: the local file system rooted
// there, in the 4096-byte aligned adaptor.
inline keltan::fs::IFileSystem* media_fs(const std::string& root) {
    return keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(root.c_str(), 0), 4096, true, true, nullptr);
}
