// Open streams on files: read, positional read, write, seek, length, flush.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sdk.h"

using namespace morvasdk;

namespace {

// Open modes; the truncate bit may be ORed into read or write.
constexpr int32_t MODE_READ = 0x10000;
constexpr int32_t MODE_WRITE = 0x8001;  // creates a missing file, keeps bytes
constexpr int32_t MODE_APPEND = 5;
// None of the modes above contains this bit, so it can be masked off to find the base mode: 0x8003
// gives 0x8001.
constexpr int32_t MODE_TRUNCATE = 2;

// An armed "count" fault: the count to use instead of the caller's (a short
// one), or a negative result to give at once with no failure code.
bool faulted_count(const char* entry_point, mrv_ctx* ctx, uint64_t* count, int64_t* result) {
    // With a caller's count of 100, the argument "10" lowers it to 10, "500" leaves it at 100, and
    // "-1" makes the call return -1 at once.
    std::string arg;
    if (!take_fault("count", entry_point, ctx, nullptr, &arg)) return false;
    const int64_t n = strtoll(arg.c_str(), nullptr, 10);
    if (n < 0) {
        *result = n;
        return true;
    }
    *count = std::min(*count, uint64_t(n));
    return false;
}

// The open stream of a context, or null with the code set.
mrv_io* stream_of(mrv_ctx* ctx) {
    // A closed stream stays attached to its context with descriptor -1, so both cases are caught
    // here.
    if (ctx->io == nullptr || ctx->io->fd < 0) {
        ctx->fail(MRV_INVALID, "stream is not open");
        return nullptr;
    }
    return ctx->io;
}

}  // namespace

// The new stream is not attached to this context. To use it, the caller makes a context for it
// with mrv_createHandleCtx2.
MRV_EXPORT mrv_io* mrv_open(mrv_ctx* ctx, const char* path, int32_t flags, uint32_t mode, void*) {
    Call call("mrv_open", ctx, path);
    std::string local;
    if (!call.begin(&local)) return nullptr;
    std::string sdk_path = path;
    if (!follow_links(ctx, &local, &sdk_path)) return nullptr;
    const int32_t base = flags & ~MODE_TRUNCATE;
    int os_flags;
    if (base == MODE_READ) {
        os_flags = O_RDONLY;
    } else if (base == MODE_WRITE) {
        os_flags = O_RDWR | O_CREAT;
    } else if (base == MODE_APPEND) {
        os_flags = O_RDWR | O_CREAT | O_APPEND;
    } else {
        ctx->fail(MRV_INVALID, "unknown open mode " + std::to_string(flags));
        return nullptr;
    }
    // Appending ignores the truncate bit, so existing bytes are kept.
    if (flags & MODE_TRUNCATE && base != MODE_APPEND) os_flags |= O_TRUNC;
    // Truncating through a read-only descriptor is unspecified in POSIX, so the file is opened for
    // both. The stream still counts as a reading one, and mrv_write refuses it.
    if (base == MODE_READ && (flags & MODE_TRUNCATE)) os_flags = O_RDWR | O_TRUNC;
    // Links have been followed by now, so O_NOFOLLOW makes the open fail if the last part of the
    // path has become a link since. The mode matters only when the file is created.
    const int fd = ::open(local.c_str(), os_flags | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) {
        ctx->fail_errno(errno, std::string("open ") + path);
        return nullptr;
    }
    struct stat st;
    // A directory can be opened read-only, so that case has to be caught after the open. The size
    // read here also gives the start position of an append stream.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        ctx->fail(MRV_IS_DIR, std::string("open ") + path + ": is a directory");
        return nullptr;
    }
    auto* io = counted<K_IO>(new mrv_io);
    io->local_path = local;
    io->fd = fd;
    io->readable = base == MODE_READ;
    io->append = base == MODE_APPEND;
    // Appending to a file of 100 bytes starts at position 100, so mrv_tell gives the end of the
    // file and not 0.
    io->position = io->append ? int64_t(st.st_size) : 0;
    return io;
}

MRV_EXPORT void mrv_close(mrv_ctx* ctx, void*) {
    Call call("mrv_close", ctx, nullptr);
    if (!call.begin()) return;
    if (mrv_io* io = stream_of(ctx)) {
        if (::close(io->fd) != 0) ctx->fail_errno(errno, "close");
        // The descriptor is given up even when close reports an error. Its number may be reused,
        // and mrv_freeIOContext would otherwise close a file that belongs to someone else.
        io->fd = -1;
    }
}

// A stream that was never closed is closed here, without reporting an error.
MRV_EXPORT void mrv_freeIOContext(mrv_io* io) {
    if (io && io->fd >= 0) ::close(io->fd);
    release<K_IO>(io);
}

MRV_EXPORT int64_t mrv_read(mrv_ctx* ctx, void* buf, uint64_t count, void*) {
    Call call("mrv_read", ctx, nullptr);
    // When begin fails, stream_of is not called, so it cannot replace the failure with its own.
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    if (!io) return -1;
    if (int64_t faulted; faulted_count("mrv_read", ctx, &count, &faulted)) return faulted;
    // The position is kept in the stream and passed along, so the descriptor's own offset plays no
    // part. At the end of the file the result is 0.
    const ssize_t n = ::pread(io->fd, buf, count, io->position);
    if (n < 0) return ctx->fail_errno(errno, "read"), -1;
    io->position += n;
    return n;
}

// The stream's position is neither used nor moved, so these reads can be mixed with mrv_read.
MRV_EXPORT int64_t mrv_pread(mrv_ctx* ctx, void* buf, uint64_t count, int64_t offset, void*) {
    Call call("mrv_pread", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    if (!io) return -1;
    if (int64_t faulted; faulted_count("mrv_pread", ctx, &count, &faulted)) return faulted;
    const ssize_t n = ::pread(io->fd, buf, count, offset);
    if (n < 0) return ctx->fail_errno(errno, "pread"), -1;
    return n;
}

MRV_EXPORT int64_t mrv_write(mrv_ctx* ctx, const void* buf, uint64_t count, void*) {
    Call call("mrv_write", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    if (!io) return -1;
    if (io->readable) return ctx->fail(MRV_INVALID, "stream is open for reading"), -1;
    if (int64_t faulted; faulted_count("mrv_write", ctx, &count, &faulted)) return faulted;
    // An append stream leaves the place to the system, which writes at the current end of the file
    // even if others have made it longer.
    const ssize_t n = io->append ? ::write(io->fd, buf, count) : ::pwrite(io->fd, buf, count, io->position);
    if (n < 0) return ctx->fail_errno(errno, "write"), -1;
    // A short write moves the position by the bytes really written, so the caller can go on with
    // the rest.
    io->position += n;
    return n;
}

MRV_EXPORT void mrv_seek(mrv_ctx* ctx, int64_t offset, void*) {
    Call call("mrv_seek", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    if (!io) return;
    if (offset < 0) {
        ctx->fail(MRV_INVALID, "negative offset");
    } else if (io->append) {
        ctx->fail(MRV_NOT_SUPPORTED, "seek on an append stream");
    } else {
        // The length is not checked. Past the end, a read gives 0 and a write leaves a gap that
        // reads as zeros.
        io->position = offset;
    }
}

MRV_EXPORT int64_t mrv_tell(mrv_ctx* ctx, void*) {
    Call call("mrv_tell", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    return io ? io->position : -1;
}

MRV_EXPORT int64_t mrv_getFileLength(mrv_ctx* ctx, void*) {
    Call call("mrv_getFileLength", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    if (!io) return -1;
    struct stat st;
    // The length comes from the open descriptor, so it still works after the file is renamed or
    // removed.
    if (::fstat(io->fd, &st) != 0) return ctx->fail_errno(errno, "fstat"), -1;
    return int64_t(st.st_size);
}

MRV_EXPORT void mrv_flush(mrv_ctx* ctx, void*) {
    Call call("mrv_flush", ctx, nullptr);
    mrv_io* io = call.begin() ? stream_of(ctx) : nullptr;
    // Reading streams have nothing to flush, so the call does nothing for them and reports no
    // error.
    if (io && !io->readable && ::fdatasync(io->fd) != 0) ctx->fail_errno(errno, "flush");
}
