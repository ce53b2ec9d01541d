// The operations table, the bridge's process-wide values and the callbacks
// that libfuse runs around the session.
#include "front/fuse_ll_handlers.h"

#include <atomic>
#include <cstring>

#include "front/mount_read_ahead.h"
#include "front/mount_state.h"
#include "src/common/zelfs_log.h"

IFileSystemFuseLL* fuse_ll_fs = nullptr;
FuseLLOptions fuse_options;

namespace {

// The read-ahead the mount asks the kernel for.
constexpr uint32_t kMaxReadAhead = 64u << 20;
// Set by init; the worker that sent the init reply applies it.
std::atomic<bool> read_ahead_pending{false};

// Entries left empty are answered by libfuse itself: no hard links, record
// locks, ioctl, poll, server-side copy or lseek of data and holes. The
// extended attributes and flock are added in HDFS mode only.
fuse_lowlevel_ops fuse_ll_ops = {
    .init = zelfs2_init,
    .destroy = zelfs2_destroy,
    .lookup = zelfs2_lookup,
    .forget = zelfs2_forget,
    .getattr = zelfs2_getattr,
    .setattr = zelfs2_setattr,
    .readlink = zelfs2_readlink,
    .mknod = zelfs2_mknod,
    .mkdir = zelfs2_mkdir,
    .unlink = zelfs2_unlink,
    .rmdir = zelfs2_rmdir,
    .symlink = zelfs2_symlink,
    .rename = zelfs2_rename,
    .link = nullptr,
    .open = zelfs2_open,
    .read = zelfs2_read,
    .write = zelfs2_write,
    .flush = zelfs2_flush,
    .release = zelfs2_release,
    .fsync = zelfs2_fsync,
    .opendir = zelfs2_opendir,
    .readdir = zelfs2_readdir,
    .releasedir = zelfs2_releasedir,
    .fsyncdir = nullptr,
    .statfs = zelfs2_statfs,
    .setxattr = nullptr,
    .getxattr = nullptr,
    .listxattr = nullptr,
    .removexattr = nullptr,
    .access = zelfs2_access,
    .create = zelfs2_create,
    .getlk = nullptr,
    .setlk = nullptr,
    .bmap = nullptr,
    .ioctl = nullptr,
    .poll = nullptr,
    .write_buf = zelfs2_write_buf,
    .retrieve_reply = nullptr,
    .forget_multi = nullptr,
    .flock = nullptr,
    .fallocate = zelfs2_fallocate,
    .readdirplus = zelfs2_readdirplus,
    .copy_file_range = nullptr,
    .lseek = nullptr,
};

}  // namespace

void set_fuse_ll_options(const FuseLLOptions& options) {
    fuse_options = options;
}

void set_fuse_ll_fs(IFileSystemFuseLL* fs) {
    fuse_ll_fs = fs;
}

fuse_lowlevel_ops* get_fuse_ll_oper() {
    return &fuse_ll_ops;
}

void enable_fuse_ll_xattr_and_lock() {
    fuse_ll_ops.setxattr = zelfs2_setxattr;
    fuse_ll_ops.getxattr = zelfs2_getxattr;
    fuse_ll_ops.listxattr = zelfs2_listxattr;
    fuse_ll_ops.removexattr = zelfs2_removexattr;
    fuse_ll_ops.flock = zelfs2_flock;
}

void apply_pending_mount_read_ahead() {
    if (!read_ahead_pending.load(std::memory_order_relaxed) || !read_ahead_pending.exchange(false)) return;
    const int e = set_mount_read_ahead(g_mountpoint, kMaxReadAhead);
    if (e != 0) {
        ZLOG_WARN("cannot raise the read-ahead of ` to ` KiB (`): the kernel's default stays", g_mountpoint,
                  kMaxReadAhead / 1024, strerror(e));
        return;
    }
    ZLOG_INFO("read-ahead of ` set to ` KiB", g_mountpoint, kMaxReadAhead / 1024);
    if (fuse_ll_fs) fuse_ll_fs->kernel_read_ahead.store(kMaxReadAhead);
}

void zelfs2_init(void*, fuse_conn_info* conn) {
    conn->max_readahead = kMaxReadAhead;
    // The kernel takes no more than its default from the reply; the
    // mount's device setting is raised once the reply is through.
    read_ahead_pending.store(!g_mountpoint.empty());
    conn->max_background = 128;
    conn->congestion_threshold = 96;
    const auto want_if_capable = [conn](unsigned cap) {
        if (conn->capable & cap) conn->want |= cap;
    };
    want_if_capable(FUSE_CAP_ASYNC_READ);
    want_if_capable(FUSE_CAP_PARALLEL_DIROPS);
    if (fuse_options.readdirplus_mode != 0 && (conn->capable & FUSE_CAP_READDIRPLUS)) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        if (fuse_options.readdirplus_mode == 2) {
            conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
        } else {
            conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
        }
    } else {
        conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    }
    // Record locks, and flock unless the file system keeps them, stay in the kernel.
    conn->want &= ~FUSE_CAP_POSIX_LOCKS;
    if (!fuse_options.enable_flock && (conn->capable & FUSE_CAP_FLOCK_LOCKS)) conn->want &= ~FUSE_CAP_FLOCK_LOCKS;
}

void zelfs2_destroy(void*) {}
