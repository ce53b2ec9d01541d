/*
 * Drains a libfuse buffer vector into flat memory, keeping the position in the vector's own idx
 * and off, so that a further call continues where the last one ended. Memory entries are copied
 * and descriptor entries go through a read loop. The in-memory lookup spares a caller the copy but
 * leaves the position where it was.
 */
#include "src/fs/write/fuse_bufvec_copy.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "metrics/metrics_node.h"

namespace ZelFileSystem {
namespace {

// Reads len bytes of a descriptor entry of which entry_offset bytes are
// already consumed; stops early at the descriptor's end. Bytes read, or
// -errno when the first read fails.
ssize_t read_fd_piece(const fuse_buf& entry, size_t entry_offset, char* dst, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r;
        if (entry.flags & FUSE_BUF_FD_SEEK) {
            // The descriptor's own file offset is not used: with pos 4096, entry_offset 100 and
            // got 50, the read starts at 4246.
            r = ::pread(entry.fd, dst + got, len - got, entry.pos + off_t(entry_offset + got));
        } else {
            r = ::read(entry.fd, dst + got, len - got);
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return got ? ssize_t(got) : -errno;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

}  // namespace

ssize_t copy_from_fuse_bufvec(fuse_bufvec* bufvec, char* dst, size_t count) {
    static thread_local Metric::MetricsNode node("fuse_bufv_copy", Metric::MetricsType::internal);
    Metric::MetricsLatencyHelper latency(&node);
    size_t copied = 0;
    while (copied < count && bufvec->idx < bufvec->count) {
        const fuse_buf& entry = bufvec->buf[bufvec->idx];
        const size_t len = std::min(count - copied, entry.size - bufvec->off);
        size_t got = len;
        if (entry.flags & FUSE_BUF_IS_FD) {
            const ssize_t r = read_fd_piece(entry, bufvec->off, dst + copied, len);
            if (r < 0) return copied ? ssize_t(copied) : r;
            got = size_t(r);
        } else {
            std::memcpy(dst + copied, static_cast<const char*>(entry.mem) + bufvec->off, len);
        }
        copied += got;
        bufvec->off += got;
        // An entry of size 0 also lands here and is stepped over, as got equals len.
        if (bufvec->off == entry.size) {
            ++bufvec->idx;
            bufvec->off = 0;
        }
        // After a short piece the next entry's bytes would land at the wrong place in the file, so
        // the copy ends here.
        if (got < len) break;
    }
    return ssize_t(copied);
}

const char* fuse_bufvec_in_memory(const fuse_bufvec* bufvec, size_t count) {
    if (bufvec->idx >= bufvec->count) return nullptr;
    const fuse_buf& entry = bufvec->buf[bufvec->idx];
    if ((entry.flags & FUSE_BUF_IS_FD) || bufvec->off + count > entry.size) return nullptr;
    return static_cast<const char*>(entry.mem) + bufvec->off;
}

}  // namespace ZelFileSystem
