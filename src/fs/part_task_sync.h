#pragma once
// The flushing thread's wait for the part tasks of a multipart upload.

#include <atomic>
#include <cstdint>

namespace ZelFileSystem {

// Looks every millisecond until no task is left; sleeps as a keltan thread
// when called on one, else as the OS thread.
void wait_until_no_tasks(const std::atomic<int64_t>& running);

}  // namespace ZelFileSystem
