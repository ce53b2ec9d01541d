/*
 * Polls an atomic count of running tasks until it is zero.
 */
#include "src/fs/part_task_sync.h"

#include "src/fs/waits.h"

namespace ZelFileSystem {

void wait_until_no_tasks(const std::atomic<int64_t>& running) {
    while (running.load() != 0) pause_us(1000);
}

}  // namespace ZelFileSystem
