#pragma once
// Fills the file system's settings from the parsed mount options: random-write
// staging, the memory data cache, the HDFS adjustments and, for the object
// store, the split of memory between write buffers, read-ahead and the cache.

#include <cstdint>

#include "options/zel_fs_options.h"

// 0, or -EINVAL with the reason logged.
int init_fs_options(ZelFileSystem::ZelFsOptions* options);

// The machine's MemTotal in bytes read from a meminfo file; 0 when it holds
// none, -1 (errno set) when it cannot be opened.
int64_t get_sys_total_memory(const char* meminfo_path = "/proc/meminfo");

// The memory plan of the object-store backend, with the machine's memory read
// from `meminfo_path` when total_mem_limit is not given. 0 or -EINVAL.
int adjust_fs_options_with_mem_limit(ZelFileSystem::ZelFsOptions* options,
                                     const char* meminfo_path = "/proc/meminfo");
