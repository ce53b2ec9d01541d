// Handlers that move file data and listings, and answer flush, fsync,
// release, statfs, access, fallocate, flock and the extended attributes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "front/fuse_ll_handlers.h"
#include "src/common/zelfs_log.h"

using ZelFileSystem::Metric::MetricsNode;
using ZelFileSystem::Metric::MetricsType;

namespace {

// One listing reply, on the worker's stack for one request.
struct ReaddirBuffer {
    fuse_req_t req;
    char* buf;
    uint64_t size;
    // Bytes of buf used so far, at most size; this is also the length of the reply.
    uint64_t filled;
    bool plus;
};

// Called by the file system for each entry. 0 asks for the next one and -ENOSPC says that the
// reply is full. next_off is the offset from which the kernel resumes after this entry.
int dirent_filler(void* ctx, uint64_t ino, const char* name, const struct stat* attr, off_t next_off) {
    auto* rb = static_cast<ReaddirBuffer*>(ctx);
    // Cannot wrap, since filled grows by no more than what remains. With size 4096 and filled
    // 4000, an entry that needs 120 bytes exceeds the 96 left, and filled stays at 4000.
    const uint64_t remaining = rb->size - rb->filled;
    size_t n;
    if (rb->plus) {
        // The kernel treats such an entry like a lookup reply, so it carries the same timeouts as
        // common_reply_entry sets.
        fuse_entry_param e;
        memset(&e, 0, sizeof(e));
        e.ino = ino;
        e.attr = *attr;
        e.attr_timeout = static_cast<double>(fuse_options.attr_timeout);
        e.entry_timeout = static_cast<double>(fuse_options.entry_timeout);
        n = fuse_add_direntry_plus(rb->req, rb->buf + rb->filled, remaining, name, &e, next_off);
    } else {
        n = fuse_add_direntry(rb->req, rb->buf + rb->filled, remaining, name, attr, next_off);
    }
    // libfuse writes nothing when the entry does not fit and says how much it needs.
    if (n > remaining) return -ENOSPC;
    rb->filled += n;
    return 0;
}

int is_interrupted(void* ctx) {
    // ctx is the request itself, not the ReaddirBuffer that the filler gets.
    return fuse_req_interrupted(static_cast<fuse_req_t>(ctx)) ? 1 : 0;
}

void zelfs2_do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    ZLOG_DEBUG("READDIR. pid: `, ino: `, size: `, off: `, plus: `", fuse_req_ctx(req)->pid, ino, size, off,
               plus ? 1 : 0);
    ZELFS2_MEASURE_FS("readdir");
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(malloc(size)), &free);
    // malloc(0) may return null, which is no failure.
    if (!buf && size != 0) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    ReaddirBuffer rb{req, buf.get(), size, 0, plus};
    // Two contexts are passed: rb for the filler, and req, as the last argument, for the
    // interruption check.
    const int r = fuse_ll_fs->readdir(ino, off, fi->fh, &dirent_filler, &rb, &is_interrupted, plus, req);
    // -ENOSPC counts as success: the entries gathered so far are sent, and the kernel asks again
    // from the offset of the last one.
    if (r == 0 || r == -ENOSPC) {
        // An empty reply tells the kernel that the listing has ended.
        fuse_reply_buf(req, rb.buf, rb.filled);
    } else {
        // A positive result is no error number, so it is reported as EIO.
        fuse_reply_err(req, r < 0 ? -r : EIO);
    }
}

// Replies from the file system's memory without a copy; the reply is
// complete when this returns, so the bytes need to live only that long.
struct ReadReplier {
    fuse_req_t req;
    // One write to the device from the pieces where they lie: a buffer
    // vector of several pieces would be copied into one first.
    void operator()(const iovec* pieces, int count) const { fuse_reply_iov(req, pieces, count); }
};

// Writes write_buf and write alike.
template <typename Call>
void do_write(fuse_req_t req, Call call) {
    // Each worker thread has its own node. As each lambda type makes its own instance of this
    // template, write and write_buf also have separate nodes under the same name.
    static thread_local MetricsNode node("write", MetricsType::io);
    const auto start = std::chrono::steady_clock::now();
    const ssize_t r = call();
    if (r < 0) {
        fuse_reply_err(req, static_cast<int>(-r));
    } else {
        // Replies the count the file system reported, which tells the kernel about a short write.
        fuse_reply_write(req, static_cast<size_t>(r));
    }
    report_io(node, start, r);
}

// Calls an xattr getter with a buffer of the size the kernel offered, or
// with none to learn the length.
template <typename Call>
void reply_xattr_value(fuse_req_t req, size_t size, Call call) {
    // Size 0 asks for the length. For a 12-byte value the kernel is told 12 through
    // fuse_reply_xattr, and a second request with size 12 then gets the bytes through
    // fuse_reply_buf.
    if (size == 0) {
        const int r = call(nullptr, 0);
        if (r < 0) {
            fuse_reply_err(req, -r);
        } else {
            fuse_reply_xattr(req, static_cast<size_t>(r));
        }
        return;
    }
    // Without nothrow, a failed allocation would throw out of a callback invoked by C code instead
    // of answering ENOMEM.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    const int r = call(buf.get(), size);
    // A buffer that is too small is for the getter to report, by convention as -ERANGE; nothing
    // here compares the lengths.
    if (r < 0) {
        fuse_reply_err(req, -r);
    } else {
        fuse_reply_buf(req, buf.get(), static_cast<size_t>(r));
    }
}

// Negative is failure; any other value is replied as success.
void reply_negative_as_err(fuse_req_t req, int r) {
    // Keeps a positive result from being taken for an error number.
    fuse_reply_err(req, r < 0 ? -r : 0);
}

}  // namespace

void zelfs2_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    static thread_local MetricsNode node("read", MetricsType::io);
    const auto start = std::chrono::steady_clock::now();
    ReadReplier replier{req};
    // On success the data reply is sent from inside this call, through the replier. A request may
    // be answered once only, so the file system must not use the replier and then return a
    // negative value, which would be answered a second time below.
    const ssize_t r = fuse_ll_fs->read(ino, fi->fh, size, off, IFileSystemFuseLL::ReadReply(replier));
    if (r < 0) fuse_reply_err(req, static_cast<int>(-r));
    report_io(node, start, r);
}

void zelfs2_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    // Capturing by reference is fine because do_write runs the lambda before it returns.
    do_write(req, [&] { return fuse_ll_fs->write(ino, fi->fh, buf, size, off); });
}

void zelfs2_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufv, off_t off, fuse_file_info* fi) {
    do_write(req, [&] { return fuse_ll_fs->write_buf(ino, fi->fh, bufv, off); });
}

void zelfs2_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ZLOG_DEBUG("FLUSH. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    ZELFS2_MEASURE_FS("flush");
    // The release that follows uploads the data.
    if (fuse_options.async_upload) {
        fuse_reply_err(req, 0);
        return;
    }
    reply_negative_as_err(req, fuse_ll_fs->flush(ino, fi->fh));
}

void zelfs2_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    ZELFS2_MEASURE_FS("fsync");
    // Success then does not mean that the data has been stored, since the file system is not
    // asked.
    if (fuse_options.ignore_fsync) {
        fuse_reply_err(req, 0);
        return;
    }
    fuse_reply_err(req, reply_errno(fuse_ll_fs->fsync(ino, fi->fh, datasync != 0)));
}

void zelfs2_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ZLOG_DEBUG("RELEASE. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    ZELFS2_MEASURE_FS("release");
    // The kernel does not pass a release error on to the program, so errors that must be seen
    // belong in flush or fsync.
    fuse_reply_err(req, reply_errno(fuse_ll_fs->release(ino, fi->fh)));
}

void zelfs2_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ZLOG_DEBUG("OPENDIR. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    ZELFS2_MEASURE_FS("opendir");
    // The file system receives fi itself and leaves its handle there, for the reply and for the
    // release below.
    const int r = fuse_ll_fs->opendir(ino, fi);
    if (r != 0) {
        fuse_reply_err(req, reply_errno(r));
        return;
    }
    // The kernel dropped the open and will send no releasedir, so the handle is closed here.
    if (fuse_reply_open(req, fi) == -ENOENT) {
        ZLOG_INFO("opendir interrupted, releasing dir handle for ino: `", ino);
        fuse_ll_fs->releasedir(ino, fi->fh);
    }
}

void zelfs2_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    zelfs2_do_readdir(req, ino, size, off, fi, false);
}

void zelfs2_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    zelfs2_do_readdir(req, ino, size, off, fi, true);
}

void zelfs2_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ZLOG_DEBUG("RELEASEDIR. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    fuse_reply_err(req, -fuse_ll_fs->releasedir(ino, fi->fh));
}

void zelfs2_statfs(fuse_req_t req, fuse_ino_t) {
    ZELFS2_MEASURE_FS("statfs");
    struct statvfs st;
    // Fields that the file system does not fill are reported as 0.
    memset(&st, 0, sizeof(st));
    const int r = fuse_ll_fs->statfs(&st);
    if (r != 0) {
        fuse_reply_err(req, reply_errno(r));
        return;
    }
    fuse_reply_statfs(req, &st);
}

void zelfs2_access(fuse_req_t req, fuse_ino_t ino, int mask) {
    ZELFS2_MEASURE_FS("access");
    const fuse_ctx* ctx = fuse_req_ctx(req);
    reply_negative_as_err(req, fuse_ll_fs->access(ino, mask, ctx->uid, ctx->gid));
}

void zelfs2_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    ZLOG_DEBUG("FALLOCATE. pid: `, ino: `, mode: `, offset: `, length: `", fuse_req_ctx(req)->pid, ino, mode,
               offset, length);
    ZELFS2_MEASURE_FS("fallocate");
    // Mode 0 is plain allocation. Other modes, such as punching a hole or keeping the size, are
    // refused before the file system sees them.
    if (mode != 0) {
        ZLOG_WARN("fallocate mode ` not supported, ino: `", mode, ino);
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    // The handle comes last here, unlike in read, write and flush; as all arguments are integers,
    // a mix-up would compile.
    const int r = fuse_ll_fs->fallocate(ino, offset, length, fi->fh);
    if (r < 0) {
        ZLOG_ERROR("fallocate failed, ino: `, offset: `, length: `, r: `", ino, offset, length, r);
        fuse_reply_err(req, -r);
        return;
    }
    fuse_reply_err(req, 0);
}

void zelfs2_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    ZLOG_DEBUG("FLOCK. pid: `, ino: `, op: `", fuse_req_ctx(req)->pid, ino, op);
    ZELFS2_MEASURE_FS("flock");
    // op goes on unchanged, with LOCK_NB if the caller set it; lock_owner tells the holders of
    // locks apart.
    reply_negative_as_err(req, fuse_ll_fs->flock(ino, fi->fh, op, fi->lock_owner));
}

void zelfs2_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    ZLOG_DEBUG("SETXATTR. pid: `, ino: `, name: `, size: `", fuse_req_ctx(req)->pid, ino, name, size);
    ZELFS2_MEASURE_FS("setxattr");
    // flags carries XATTR_CREATE or XATTR_REPLACE, which the file system has to honour.
    reply_negative_as_err(req, fuse_ll_fs->setxattr(ino, name, value, size, flags));
}

void zelfs2_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    ZLOG_DEBUG("GETXATTR. pid: `, ino: `, name: `, size: `", fuse_req_ctx(req)->pid, ino, name, size);
    ZELFS2_MEASURE_FS("getxattr");
    // Runs once per request, with a null buffer and n of 0 when just the length is wanted.
    reply_xattr_value(req, size, [&](char* buf, size_t n) { return fuse_ll_fs->getxattr(ino, name, buf, n); });
}

void zelfs2_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    ZLOG_DEBUG("LISTXATTR. pid: `, ino: `, size: `", fuse_req_ctx(req)->pid, ino, size);
    ZELFS2_MEASURE_FS("listxattr");
    // The result is the total length of the names, each with its terminating zero byte, and is
    // sent as raw bytes.
    reply_xattr_value(req, size, [&](char* buf, size_t n) { return fuse_ll_fs->listxattr(ino, buf, n); });
}

void zelfs2_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    ZLOG_DEBUG("REMOVEXATTR. pid: `, ino: `, name: `", fuse_req_ctx(req)->pid, ino, name);
    ZELFS2_MEASURE_FS("removexattr");
    reply_negative_as_err(req, fuse_ll_fs->removexattr(ino, name));
}
