// Handlers that produce or drop directory entries, or act on names and attributes.
#include <cstring>

#include "front/fuse_ll_handlers.h"
#include "src/common/zelfs_log.h"

// A successful entry reply gives the kernel one lookup reference, which it returns later with a
// forget. -ENOENT from the reply means that the request was interrupted and the kernel took
// nothing, so the reference counted by the file system is given back here; otherwise the inode
// would stay referenced with no forget to come. Inode 0 stands for no entry and holds no
// reference.
void common_reply_entry(fuse_req_t req, fuse_entry_param* e) {
    e->attr_timeout = static_cast<double>(fuse_options.attr_timeout);
    e->entry_timeout = static_cast<double>(fuse_options.entry_timeout);
    if (fuse_reply_entry(req, e) == -ENOENT && e->ino != 0) {
        ZLOG_INFO("reply_entry interrupted, forgetting inode `", e->ino);
        fuse_ll_fs->forget(e->ino, 1);
    }
}

namespace {

// Success gives the entry reply, failure the error reply.
void reply_entry_or_err(fuse_req_t req, int r, fuse_entry_param* e) {
    if (r < 0) {
        fuse_reply_err(req, -r);
    } else {
        common_reply_entry(req, e);
    }
}

// mknod, mkdir and symlink: the call fills a zeroed entry for the caller.
template <typename Call>
void make_entry(fuse_req_t req, Call call) {
    // Zeroed so that fields the call leaves alone, such as the generation, do not carry stack
    // contents to the kernel.
    fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    // The caller's context belongs to the request, which the reply frees, so the call must be done
    // with it before replying. The argument order of evaluation ensures that here.
    reply_entry_or_err(req, call(*fuse_req_ctx(req), &e), &e);
}

}  // namespace

void zelfs2_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ZLOG_DEBUG("LOOKUP. pid: `, parent: `, name: `", fuse_req_ctx(req)->pid, parent, name);
    ZELFS2_MEASURE_FS("lookup");
    fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    const int r = fuse_ll_fs->lookup(parent, name, &e.ino, &e.attr);
    // A successful reply with inode 0 lets the kernel cache the absence of the name for
    // negative_timeout seconds. With a timeout of 0 the plain ENOENT error goes out instead, and
    // the next lookup of the name comes back here.
    if (r == -ENOENT && fuse_options.negative_timeout != 0) {
        // Nothing is held for a negative entry, so its reply result does not matter.
        memset(&e, 0, sizeof(e));
        e.entry_timeout = static_cast<double>(fuse_options.negative_timeout);
        fuse_reply_entry(req, &e);
        return;
    }
    reply_entry_or_err(req, r, &e);
}

// nlookup is the number of references the kernel drops at once, for instance 3 after three entry
// replies for the inode. A forget has no answer, but fuse_reply_none is still needed to free the
// request.
void zelfs2_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    ZLOG_DEBUG("FORGET. pid: `, nodeid: `, nlookup: `", fuse_req_ctx(req)->pid, ino, nlookup);
    ZELFS2_MEASURE_FS("forget");
    fuse_ll_fs->forget(ino, nlookup);
    fuse_reply_none(req);
}

void zelfs2_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    ZLOG_DEBUG("GETATTR. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    ZELFS2_MEASURE_FS("getattr");
    // The handle is ignored, so fstat on an open file is answered by inode just like stat.
    struct stat st;
    memset(&st, 0, sizeof(st));
    const int r = fuse_ll_fs->getattr(ino, &st);
    if (r < 0) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_reply_attr(req, &st, static_cast<double>(fuse_options.attr_timeout));
}

void zelfs2_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    ZLOG_DEBUG("SETATTR. pid: `, ino: `, to_set: `", fuse_req_ctx(req)->pid, ino, to_set);
    ZELFS2_MEASURE_FS("setattr");
    const fuse_ctx* ctx = fuse_req_ctx(req);
    // attr works both ways: it brings the requested values, of which to_set marks the valid ones,
    // and the reply below sends whatever it holds after the call.
    const int r = fuse_ll_fs->setattr(ino, attr, to_set, fi, ctx->uid, ctx->gid);
    if (r < 0) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_reply_attr(req, attr, static_cast<double>(fuse_options.attr_timeout));
}

void zelfs2_readlink(fuse_req_t req, fuse_ino_t ino) {
    ZLOG_DEBUG("READLINK. pid: `, ino: `", fuse_req_ctx(req)->pid, ino);
    ZELFS2_MEASURE_FS("readlink");
    constexpr size_t kMaxTarget = 4096;
    // One byte more than the file system is told about, which leaves room for the terminator.
    char target[kMaxTarget + 1] = {};
    const int r = fuse_ll_fs->readlink(ino, target, kMaxTarget);
    if (r < 0) {
        fuse_reply_err(req, -r);
        return;
    }
    // Clamps the terminator to the buffer: a result of 10 ends the string at index 10, and one of
    // 4096 or more at index 4096.
    target[static_cast<size_t>(r) < kMaxTarget ? r : kMaxTarget] = '\0';
    fuse_reply_readlink(req, target);
}

void zelfs2_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    ZLOG_DEBUG("MKNOD. pid: `, parent: `, name: `, mode: 0o`, rdev: `", fuse_req_ctx(req)->pid, parent, name,
               OCT(mode), rdev);
    ZELFS2_MEASURE_FS("mknod");
    // rdev is logged but not handed on, so the device number of a special file does not reach the
    // file system.
    make_entry(req, [&](const fuse_ctx& ctx, fuse_entry_param* e) {
        return fuse_ll_fs->mknod(parent, name, mode, ctx.uid, ctx.gid, &e->ino, &e->attr);
    });
}

void zelfs2_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    ZLOG_DEBUG("MKDIR. pid: `, parent: `, name: `, mode: `", fuse_req_ctx(req)->pid, parent, name, OCT(mode));
    ZELFS2_MEASURE_FS("mkdir");
    // mode and umask travel separately; nothing is masked at this level.
    make_entry(req, [&](const fuse_ctx& ctx, fuse_entry_param* e) {
        return fuse_ll_fs->mkdir(parent, name, mode, ctx.uid, ctx.gid, ctx.umask, &e->ino, &e->attr);
    });
}

void zelfs2_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    ZLOG_DEBUG("SYMLINK. pid: `, link: `, parent: `, name: `", fuse_req_ctx(req)->pid, link, parent, name);
    ZELFS2_MEASURE_FS("symlink");
    // The order changes here: libfuse gives the link's target first, while the file system takes
    // parent and name before it. Both are strings, so the compiler would not notice a swap.
    make_entry(req, [&](const fuse_ctx& ctx, fuse_entry_param* e) {
        return fuse_ll_fs->symlink(parent, name, link, ctx.uid, ctx.gid, &e->ino, &e->attr);
    });
}

void zelfs2_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ZLOG_DEBUG("UNLINK. pid: `, parent: `, name: `", fuse_req_ctx(req)->pid, parent, name);
    ZELFS2_MEASURE_FS("unlink");
    const fuse_ctx* ctx = fuse_req_ctx(req);
    // The file system returns 0 or a negative error number; fuse_reply_err wants it positive and
    // takes 0 as success.
    fuse_reply_err(req, -fuse_ll_fs->unlink(parent, name, ctx->uid, ctx->gid));
}

void zelfs2_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ZLOG_DEBUG("RMDIR. pid: `, parent: `, name: `", fuse_req_ctx(req)->pid, parent, name);
    ZELFS2_MEASURE_FS("rmdir");
    // Unlike unlink, no caller ids are passed on.
    fuse_reply_err(req, -fuse_ll_fs->rmdir(parent, name));
}

void zelfs2_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                   const char* newname, unsigned int flags) {
    ZLOG_DEBUG("RENAME. pid: `, parent: `, name: `, newparent: `, newname: `, flags: `", fuse_req_ctx(req)->pid,
               parent, name, newparent, newname, flags);
    ZELFS2_MEASURE_FS("rename");
    // The flags, such as RENAME_NOREPLACE, are left for the file system to judge.
    fuse_reply_err(req, -fuse_ll_fs->rename(parent, name, newparent, newname, flags));
}

void zelfs2_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    ZLOG_DEBUG("CREATE. pid: `, parent: `, name: `, mode: ` flags: `", fuse_req_ctx(req)->pid, parent, name,
               OCT(mode), fi->flags);
    ZELFS2_MEASURE_FS("create");
    const fuse_ctx* ctx = fuse_req_ctx(req);
    fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    uint64_t fh = 0;
    const int r =
        fuse_ll_fs->creat(parent, name, fi->flags, mode, ctx->uid, ctx->gid, ctx->umask, &e.ino, &e.attr, &fh);
    if (r < 0) {
        fuse_reply_err(req, -r);
        return;
    }
    // Zero timeouts: the kernel keeps neither the new name nor its attributes.
    fi->fh = fh;
    // After an interrupted create the kernel knows neither the handle nor the inode, so both are
    // given back. The handle goes first, while the lookup reference from this create still stands.
    if (fuse_reply_create(req, &e, fi) == -ENOENT) {
        ZLOG_INFO("create interrupted, releasing fh and forgetting inode `", e.ino);
        fuse_ll_fs->release(e.ino, fh);
        fuse_ll_fs->forget(e.ino, 1);
    }
}

void zelfs2_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ZLOG_DEBUG("OPEN. pid: `, ino: ` flags: `", fuse_req_ctx(req)->pid, ino, fi->flags);
    ZELFS2_MEASURE_FS("open");
    uint64_t fh = 0;
    bool keep_cache = false;
    const int r = fuse_ll_fs->open(ino, fi->flags, &fh, &keep_cache);
    // Passed through a local because keep_cache is a bit-field, whose address cannot be taken.
    // When set, the kernel keeps the pages cached by earlier opens instead of dropping them.
    fi->keep_cache = keep_cache;
    if (r < 0) {
        fuse_reply_err(req, -r);
        return;
    }
    // A reader has nothing to flush, so its close needs no request.
    if ((fi->flags & O_ACCMODE) == O_RDONLY) fi->noflush = 1;
    fi->fh = fh;
    // Opening takes no lookup reference, so an interrupted open has just the handle to return.
    if (fuse_reply_open(req, fi) == -ENOENT) {
        ZLOG_INFO("open interrupted, releasing fh for ino: `", ino);
        fuse_ll_fs->release(ino, fh);
    }
}
