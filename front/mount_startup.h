#pragma once
// The `mount` path of the program: option checks, the libfuse arguments,
// detaching with a status pipe, then the file system's life.

#include "src/common/fuse_api.h"

#include <string>
#include <vector>

// Runs a mount from the flag file `conf` (none when empty), the MOUNTPOINT
// value and the arguments the command line did not know; the process's exit
// status: 0 once mounted (in the foreground: once unmounted again), 1 when
// the mount failed, after saying why on standard error.
int run_mount(const std::string& conf, const std::string& mountpoint, const std::vector<std::string>& extras,
              const char* program);

// Everything after logging is set up: builds the stores, options, cache and
// file system, mounts and serves until unmounted, then tears down. Writes
// the status byte to `status_fd` unless in the foreground; the result.
int create_zelfs_and_run_fuse(fuse_args* args, const char* fuse_mountpoint, int status_fd);
