#pragma once
// What the bridge's translation units share: the process-wide values that
// start-up writes before the session exists (read without locks afterwards),
// the reply helpers and the handlers that fill the operations table.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "front/fuse_ll.h"
#include "metrics/metrics_node.h"

extern IFileSystemFuseLL* fuse_ll_fs;
extern FuseLLOptions fuse_options;

// Replies an entry that the file system counted as a lookup; an interrupted
// reply gives that lookup back.
void common_reply_entry(fuse_req_t req, fuse_entry_param* e);

// For a result where every non-zero value is a failure.
inline int reply_errno(int r) {
    return r < 0 ? -r : (r > 0 ? EIO : 0);
}

// The data path times itself with two clock reads instead of a measuring object.
inline void report_io(ZelFileSystem::Metric::MetricsNode& node, std::chrono::steady_clock::time_point start,
                      int64_t result) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    node.report(us, result > 0 ? result : 0, 1);
}

void zelfs2_init(void* userdata, fuse_conn_info* conn);
void zelfs2_destroy(void* userdata);

void zelfs2_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void zelfs2_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void zelfs2_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
void zelfs2_readlink(fuse_req_t req, fuse_ino_t ino);
void zelfs2_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void zelfs2_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void zelfs2_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void zelfs2_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void zelfs2_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void zelfs2_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                   const char* newname, unsigned int flags);
void zelfs2_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);

void zelfs2_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void zelfs2_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
void zelfs2_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufv, off_t off, fuse_file_info* fi);
void zelfs2_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
void zelfs2_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void zelfs2_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void zelfs2_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void zelfs2_statfs(fuse_req_t req, fuse_ino_t ino);
void zelfs2_access(fuse_req_t req, fuse_ino_t ino, int mask);
void zelfs2_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi);
void zelfs2_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op);
void zelfs2_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
void zelfs2_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void zelfs2_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void zelfs2_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);

// The handler's per-thread node of type "fs", made on the thread's first
// request, and a measurement that ends with the handler's scope, after the reply.
#define ZELFS2_MEASURE_FS(op_name)                                                                       \
    static thread_local ZelFileSystem::Metric::MetricsNode zelfs2_node_(op_name,                         \
                                                                         ZelFileSystem::Metric::MetricsType::fs); \
    ZelFileSystem::Metric::MetricsLatencyHelper zelfs2_timed_(&zelfs2_node_)
