/*
 * Brackets the life of a background thread: start_service_runtime comes first, sleep_until_stopped
 * holds the thread while its timer or server works, and stop_service_runtime ends it on that same
 * thread.
 */
#include "src/fs/zelfs_bg_service.h"

#include "keltan/init.h"
#include "keltan/thread/signal.h"
#include "keltan/thread/thread.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

int start_service_runtime(const char* what) {
    block_all_signal();
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, keltan::KeltanOptions{}) == 0) return 0;
    ZLOG_ERROR("` cannot start its runtime ", what, ERRNO());
    return -1;
}

int stop_service_runtime() { return keltan::fini(); }

void sleep_until_stopped(const std::atomic<bool>& stop) {
    while (!stop.load()) keltan::thread_usleep(kStopPollUs);
}

}  // namespace ZelFileSystem
