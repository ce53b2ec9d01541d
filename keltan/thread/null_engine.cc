#include "keltan/thread/null_engine.h"

#include <algorithm>
#include <chrono>

namespace keltan {

namespace {
// A bound on each block, so that a lost wake-up costs at most this much.
constexpr uint64_t MAX_BLOCK_US = 100000;
}  // namespace

int NullEventEngine::wait_for_fd(int, uint32_t, Timeout) {
    return -1;
}

ssize_t NullEventEngine::wait_and_fire_events(uint64_t timeout_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout_us != 0 && !cancelled_) {
        cond_.wait_for(lock, std::chrono::microseconds(std::min(timeout_us, MAX_BLOCK_US)));
    }
    cancelled_ = false;
    return 0;
}

int NullEventEngine::cancel_wait() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    cond_.notify_all();
    return 0;
}

}  // namespace keltan
