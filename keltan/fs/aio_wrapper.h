#pragma once
// Asynchronous file I/O for runtime threads: the Linux native engine (libaio,
// one context per vCPU) and the C library's POSIX aio. A request suspends only
// the calling runtime thread; its vCPU keeps running the others.

#include <sys/types.h>
#include <sys/uio.h>

// The native engine's default queue depth, used by the disk cache's vCPUs.
constexpr int kDefaultLibaioQueueDepth = 128;

extern "C" {

// Sets up the native context of the calling vCPU (depth capped at 2048). 0 on
// success or when one exists already; -1 with errno, or io_setup's negative
// result, on failure. Must run on a runtime thread.
int libaio_wrapper_init(int iodepth = kDefaultLibaioQueueDepth);
// Stops the calling vCPU's poller and releases its context; always 0.
int libaio_wrapper_fini();

// One request each on the calling vCPU's context (which must exist): the bytes
// transferred, or -1 with errno (a negative io_submit error is returned as is).
ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset);
ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);

ssize_t posixaio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t posixaio_pwrite(int fd, const void* buf, size_t count, off_t offset);
int posixaio_fsync(int fd);
int posixaio_fdatasync(int fd);

}  // extern "C"

namespace keltan {

// Tag of the native engine for the file classes that use it.
struct libaio {};

// The POSIX engine; vectors go piece by piece, each piece one request.
struct posixaio {
    static ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
    static ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);
};

}  // namespace keltan
