#include "src/fs/part_task_sync.h"

#include <time.h>

#include <cerrno>

#include "keltan/thread/thread.h"

namespace ZelFileSystem {

bool take_upload_permit(keltan::semaphore* sem) {
    while (sem->wait_interruptible(1) != 0) {
        if (errno == ESHUTDOWN || errno == ETIMEDOUT) return false;
    }
    return true;
}

void wait_until_no_tasks(const std::atomic<int64_t>& running) {
    while (running.load() != 0) {
        if (keltan::CURRENT) {
            keltan::thread_usleep(1000);
        } else {
            timespec ms{0, 1'000'000};
            while (::nanosleep(&ms, &ms) != 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace ZelFileSystem
