#pragma once
// What the flushing thread and the part tasks of a multipart upload share:
// the permits of the mount's upload semaphores and the wait for the tasks.

#include <atomic>
#include <cstdint>

#include "keltan/thread/semaphore.h"

namespace ZelFileSystem {

// One unit of sem, waiting as long as it takes. False when the wait ended for
// good (shut down, timed out): the caller goes on without a unit.
bool take_upload_permit(keltan::semaphore* sem);

// Looks every millisecond until no task is left; sleeps as a keltan thread
// when called on one, else as the OS thread.
void wait_until_no_tasks(const std::atomic<int64_t>& running);

}  // namespace ZelFileSystem
