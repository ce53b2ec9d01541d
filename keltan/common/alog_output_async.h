#pragma once
// An output that hands lines to a writer thread of its own: the logging thread
// only copies the line and takes a short spin lock. When 16384 lines wait, new
// lines are dropped rather than block the logger.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "keltan/common/alog_output.h"
#include "keltan/thread/spinlock.h"

class alignas(64) AsyncLogOutput final : public ILogOutput {
public:
    static constexpr uint64_t kRingSize = 16384;

    explicit AsyncLogOutput(ILogOutput* target);

    void write(int level, const char* begin, const char* end) override;
    int get_log_file_fd() override { return target_->get_log_file_fd(); }
    void set_throttle(uint64_t lines) override { target_->set_throttle(lines); }
    uint64_t get_throttle() override { return target_->get_throttle(); }
    // Writes out every accepted line, stops the writer thread and frees the
    // output; the target stays.
    void destruct() override;

private:
    struct Entry {
        char* line;
        size_t len;
        int level;  // the target picks descriptor or priority by it
    };

    void run_writer();
    // Writes the waiting entries through the target; false when there were none.
    bool drain();

    ILogOutput* target_;
    std::mutex mutex_;  // only paces the writer's sleeps
    std::condition_variable wakeup_;
    std::thread writer_;
    alignas(64) std::atomic<uint64_t> head_{0};  // lines ever enqueued
    alignas(64) std::atomic<uint64_t> tail_{0};  // lines ever written out
    alignas(64) Entry ring_[kRingSize];
    keltan::spinlock producer_lock_;
    bool stop_ = false;
};

// A new asynchronous output over `target` (not owned); null for a null target.
ILogOutput* new_async_log_output(ILogOutput* target);
