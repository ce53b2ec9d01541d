#pragma once
// The steps around the session loop that the mount program and the mount
// test fixture share, so that both serve a file system the same way.

#include "front/fuse_ll.h"

// A session over the bridge's operations table with `fs` as user data, and
// libfuse's signal handlers installed. Null on failure, logged.
fuse_session* new_zelfs_fuse_session(fuse_args* args, IFileSystemFuseLL* fs);
// 0, or -1 logged; the session is then still to be discarded.
int mount_zelfs_fuse_session(fuse_session* session, const char* mountpoint);
// Hands the session to the file system and serves it until it ends; the
// result of the session loop.
int serve_zelfs_fuse_session(fuse_session* session, IFileSystemFuseLL* fs, int thread_count);
// Removes the signal handlers and destroys a session that is not mounted.
void discard_zelfs_fuse_session(fuse_session* session);
// After the loop: ends the mount at `mountpoint` (none when the mount came
// from a device descriptor), withdraws the session from the file system and
// discards it; whatever requests are in flight, it does not wait for them.
void end_zelfs_fuse_session(fuse_session* session, IFileSystemFuseLL* fs, const char* mountpoint);
