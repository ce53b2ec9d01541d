#pragma once
// The event engine a vCPU uses until the runtime installs a real one: it
// cannot wait for descriptors, but it lets the idle thread block the OS
// thread until the next deadline or a cancel_wait from another OS thread.

#include <condition_variable>
#include <mutex>

#include "keltan/io/event_engine.h"

namespace keltan {

class NullEventEngine : public MasterEventEngine {
public:
    int wait_for_fd(int fd, uint32_t interests, Timeout timeout) override;
    ssize_t wait_and_fire_events(uint64_t timeout_us) override;
    int cancel_wait() override;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool cancelled_ = false;
};

}  // namespace keltan
