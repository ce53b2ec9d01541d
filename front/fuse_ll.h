#pragma once
// The FUSE bridge: one handler per low-level operation, each calling the
// mount's file system and replying on the worker thread that received the
// request. Start-up calls the set-up functions, in this order, before it
// creates the session.

#include "src/common/fuse_api.h"
#include "front/fuse_ll_options.h"
#include "src/fs/ifilesystem_fusell.h"

void set_fuse_ll_options(const FuseLLOptions& options);
// Not owned: the file system must outlive the session.
void set_fuse_ll_fs(IFileSystemFuseLL* fs);
// The table itself, for fuse_session_new together with sizeof(fuse_lowlevel_ops).
fuse_lowlevel_ops* get_fuse_ll_oper();
// HDFS mode only: extended attributes and flock reach the file system.
void enable_fuse_ll_xattr_and_lock();

// Called by a worker after each request it processed: once the kernel took
// the init reply, raises the mount's read-ahead to what init asked for (root
// only; otherwise one WARN and the kernel's default stays).
void apply_pending_mount_read_ahead();

// Serves the session with `thread_count` workers, each its own keltan vCPU,
// until the session ends; every started worker is joined before it returns.
// 0, or the error number of the first worker that could not be created.
int fuse_session_loop_mt_with_keltan(fuse_session* session, int thread_count);
