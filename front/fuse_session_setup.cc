#include "front/fuse_session_setup.h"

#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "front/admin_socket_guard.h"
#include "front/allow_other_hint.h"
#include "front/signals_blocked.h"
#include "src/common/zelfs_log.h"

fuse_session* new_zelfs_fuse_session(fuse_args* args, IFileSystemFuseLL* fs) {
    fuse_session* session = fuse_session_new(args, get_fuse_ll_oper(), sizeof(fuse_lowlevel_ops), fs);
    if (!session) {
        ZLOG_ERROR("fuse_session_new failed with error: `", strerror(errno));
        return nullptr;
    }
    int set;
    {
        AllSignalsBlocked held;
        pause_admin_socket_guard();
        set = fuse_set_signal_handlers(session);
        const int err = errno;
        if (set != 0) resume_admin_socket_guard();
        errno = err;
    }
    if (set != 0) {
        ZLOG_ERROR("set_signal_handlers failed with error: `", strerror(errno));
        fuse_session_destroy(session);
        return nullptr;
    }
    return session;
}

int mount_zelfs_fuse_session(fuse_session* session, const char* mountpoint) {
    if (fuse_session_mount(session, mountpoint) != 0) {
        ZLOG_ERROR("fuse_session_mount failed with error: ``", strerror(errno), allow_other_hint());
        return -1;
    }
    return 0;
}

int serve_zelfs_fuse_session(fuse_session* session, IFileSystemFuseLL* fs, int thread_count) {
    fs->set_session(session);
    return fuse_session_loop_mt_with_keltan(session, thread_count);
}

void discard_zelfs_fuse_session(fuse_session* session) {
    {
        AllSignalsBlocked held;
        fuse_remove_signal_handlers(session);
        resume_admin_socket_guard();
    }
    fuse_session_destroy(session);
}

namespace {

// Ends a mount that is still in place, its connection first: every request
// the kernel still holds for it then fails at once, also those that no
// worker will answer now that the loop has ended. A kernel notification in
// progress can wait for a directory lock that such a request holds, and the
// session cannot be withdrawn before it ends. Only root unmounts directly
// (others go through the mount helper, which cannot force).
void abort_mount(fuse_session* session, const char* mountpoint) {
    // An error on the device says that the mount has gone already (unmounted,
    // or its connection aborted): the path may lead to another mount now.
    pollfd device{fuse_session_fd(session), 0, 0};
    if (geteuid() != 0 || (poll(&device, 1, 0) == 1 && (device.revents & POLLERR) != 0)) return;
    // Forcing aborts the connection; detaching takes the mount away even
    // while files are open on it, as libfuse's own unmount does.
    if (umount2(mountpoint, MNT_FORCE | MNT_DETACH) != 0)
        ZLOG_WARN("forced unmount of ` failed: `", mountpoint, strerror(errno));
}

}  // namespace

void end_zelfs_fuse_session(fuse_session* session, IFileSystemFuseLL* fs, const char* mountpoint) {
    if (mountpoint) abort_mount(session, mountpoint);
    // Withdrawn before the unmount closes the device: a kernel notification
    // still in progress would otherwise write to a closed descriptor, or to
    // whatever file took its number meanwhile.
    fs->set_session(nullptr);
    if (mountpoint) fuse_session_unmount(session);
    discard_zelfs_fuse_session(session);
}
