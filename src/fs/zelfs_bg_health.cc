// The health check: a few "[SystemInfo]" lines every 30 s, so that a long
// running mount's memory and open files can be followed in its log.

#include "keltan/thread/timer.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "src/fs/zelfs_bg_service.h"

namespace ZelFileSystem {

namespace {

constexpr uint64_t kHealthIntervalUs = 30'000'000;

}  // namespace

// Runs on the health thread from its timer and reads state that other threads keep changing, so
// the figures are close but need not belong to one instant.
void ZelFs::health_tick() {
    size_t inode_count;
    {
        // Held for the size alone: the memory query and the logging below would otherwise keep
        // inode operations waiting.
        std::lock_guard lock(inodes_mutex_);
        inode_count = inodes_.size();
    }
    ZLOG_INFO("[SystemInfo] inode count: `, memory: ` KiByte.", inode_count, get_physical_memory_KiB());
    ZLOG_INFO("[SystemInfo] active file handles: `", live_cached_readers_.load(std::memory_order_relaxed));
    if (writer_mode_ == WRITER_RANDOM) {
        const int64_t usage = staging_disk_usage_.load(std::memory_order_relaxed);
        // The shift rounds down to whole MiB: 5,767,168 bytes, which is 5.5 MiB, prints as 5.
        ZLOG_INFO("[SystemInfo] staging disk usage: ` bytes (` MiB), free space threshold: ` bytes", usage,
                  usage >> 20, options_.temp_dir_free_bytes);
    }
    if (staged_cache_) staged_cache_->print_staged_cache_status();
}

int ZelFs::run_health_check() {
    if (start_service_runtime("health check") != 0) return -1;
    ZLOG_INFO("Start health check");
    {
        // The callback's return value is the delay to the next tick. The inner scope destroys the
        // timer before the runtime under it is torn down.
        keltan::Timer timer(kHealthIntervalUs, {this, [](void* self) -> uint64_t {
                                                    static_cast<ZelFs*>(self)->health_tick();
                                                    return kHealthIntervalUs;
                                                }});
        sleep_until_stopped(stop_);
    }
    return stop_service_runtime();
}

}  // namespace ZelFileSystem
