#pragma once
// The disk-cache executors and the cache directory's environment, made at
// start-up when a cache directory is set.

#include "options/zel_fs_options.h"

// Checks the cache options, switches `options` to the disk cache and makes
// the environment in g_bg_vcpu_env: 0, -1 for a refused option, or the
// environment's failure (nothing is left made then).
int create_background_disk_cache(ZelFileSystem::ZelFsOptions* options);
