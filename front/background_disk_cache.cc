/*
 * Checks the cache flags, then makes the executors that do the cache's disk I/O and hands them to
 * one environment. A refused size or prefetch setting returns before anything is changed. The
 * environment is put in g_bg_vcpu_env only after its init() succeeded, so nobody finds a half-made
 * one there.
 */
#include "front/background_disk_cache.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "front/signals_blocked.h"
#include "keltan/executor.h"
#include "options/zelfs_flags.h"
#include "src/common/bg_vcpu_env.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kRefillUnit = 1 << 20;
// Every cached object version is a file the pool may hold open.
constexpr rlim_t kOpenFileLimit = 1048576;
constexpr int32_t kLibaioQueueDepth = 128;

}  // namespace

int create_background_disk_cache(ZelFileSystem::ZelFsOptions* options) {
    // A size that cannot be parsed counts as 0 and is refused below like one that is too small.
    const uint64_t size = parse_bytes_string(FLAGS_disk_data_cache_size).value_or(0);
    if (size < kGiB) {
        ZLOG_ERROR("Disk cache size must be at least 1GB, got ` bytes", size);
        return -1;
    }
    if (options->prefetch_concurrency == 0) {
        ZLOG_ERROR("prefetch_concurrency must be greater than 0 for disk cache");
        return -1;
    }
    options->disk_cache_enabled = true;
    options->share_fd_read_buffer = true;

    // Signals reach only the main thread.
    AllSignalsBlocked blocked;
    const struct rlimit limit = {kOpenFileLimit, kOpenFileLimit};
    // Raising the hard limit needs privilege, so a failure is only logged and the start goes on.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ZLOG_WARN("Failed to set open file limit to 1048576, errno `", errno);

    const bool psync = FLAGS_disk_data_cache_io_engine == "psync";
    // Any value other than "psync" selects libaio, with as many executors as its flag says.
    const int32_t engine = psync ? 0 : 1;
    const int32_t executors = psync ? 1 : FLAGS_libaio_vcpu_count;
    keltan::KeltanOptions runtime_options;
    runtime_options.libaio_queue_depth = kLibaioQueueDepth;
    auto* env = new ZelFileSystem::BGVCpuDiskCacheEnv();
    for (int32_t i = 0; i < executors; ++i) {
        env->add_executor(new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), psync ? 0 : int(keltan::INIT_IO_LIBAIO),
                                               runtime_options, keltan::ExecutorQueueOption{16, 1024}));
    }
    // The size is passed in whole GiB, rounded down: 2.5 GiB becomes 2. The check above keeps it
    // from becoming 0.
    const ZelFileSystem::DiskCacheOptions cache_options = {
        FLAGS_disk_data_cache_dir, size / kGiB, kRefillUnit, engine,
        parse_bytes_string(FLAGS_disk_available_space).value_or(0)};
    const int r = env->init(cache_options);
    if (r != 0) {
        delete env;
        return r;
    }
    ZelFileSystem::g_bg_vcpu_env.disk_cache_env = env;
    return 0;
}
