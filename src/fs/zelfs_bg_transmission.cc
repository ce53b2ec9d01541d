// Transmission control: while block refills are slow, fewer prefetches may
// run at once, so that the reads a user waits for are not queued behind them.

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "keltan/thread/thread.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "src/fs/zelfs_bg_service.h"

namespace ZelFileSystem {

// Keeps the worst latency reported since the last control pass, which reads and clears it under
// the same lock.
void ZelFs::update_max_refill_range_lat(unsigned long latency) {
    if (!options_.enable_transmission_control) return;
    std::lock_guard guard(refill_lat_lock_);
    max_refill_range_lat_ = std::max<uint64_t>(max_refill_range_lat_, latency);
}

int ZelFs::transmission_control() {
    const uint32_t max = options_.prefetch_concurrency;
    if (!options_.enable_transmission_control || max == 0) return 0;
    if (start_service_runtime("transmission control") != 0) return 0;

    // A configured concurrency below 4 is its own floor, so it is never reduced.
    const uint32_t floor = std::min<uint32_t>(max, 4);
    const uint64_t threshold = options_.tc_max_latency_threshold_us;
    const uint64_t half = threshold / 2;
    uint32_t current = max;
    // Permits this thread holds back from prefetch_sem_; after each pass it equals max - current.
    int32_t withheld = 0;
    keltan::semaphore* sem = prefetch_sem_.get();
    ZLOG_INFO("Start transmission control");
    while (!stop_.load()) {
        {
            std::lock_guard guard(refill_lat_lock_);
            const uint64_t latency = max_refill_range_lat_;
            // Halves when slow, adds 4 when quick: with max 32, slow passes give 16, 8, 4, and
            // quick ones then 8, 12. Between half and threshold nothing changes. A pass without
            // refills reads 0 and counts as quick.
            if (latency > threshold) {
                current = std::max(current / 2, floor);
            } else if (latency < half) {
                current = std::min(current + 4, max);
            }
            max_refill_range_lat_ = 0;
        }
        // With max 32, a drop to 16 gives delta 16; a rise to 20 then gives 12 - 16 = -4, so four
        // permits go back.
        const int32_t delta = int32_t(max - current) - withheld;
        if (delta > 0) {
            ZLOG_INFO("Try to reduce ` max prefetch concurrency, current `", delta, current);
            for (int32_t i = 0; i < delta; ++i) {
                // Prefetch tasks always give their permits back, so this wait ends.
                while (sem->wait_interruptible(1) != 0 && errno != ETIMEDOUT && errno != ESHUTDOWN) {
                }
            }
        } else if (delta < 0) {
            ZLOG_INFO("Try to add ` max prefetch concurrency, current `", -delta, current);
            for (int32_t i = 0; i < -delta; ++i) sem->signal(1);
        }
        withheld += delta;
        keltan::thread_usleep(kStopPollUs);
    }
    // Hands back what is still withheld, so prefetches waiting for a permit can go on after
    // control ends.
    if (withheld != 0) sem->signal(uint64_t(withheld));
    ZLOG_INFO("Stop transmission control");
    stop_service_runtime();
    return 0;
}

}  // namespace ZelFileSystem
