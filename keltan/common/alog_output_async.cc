/*
 * Decouples logging threads from a slow target through a ring of copied lines. Producers fill the
 * slot at the head under a spin lock and publish it; one writer thread drains from the tail, calls
 * the target and frees each copy. Accepting a line does not wake the writer, which polls, so a
 * line may wait about a second.
 */
#include "keltan/common/alog_output_async.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

AsyncLogOutput::AsyncLogOutput(ILogOutput* target) : target_(target) {
    // Started in the body, once the ring, the counters and stop_ are initialised, because the
    // thread uses them at once.
    writer_ = std::thread([this] { run_writer(); });
}

void AsyncLogOutput::write(int level, const char* begin, const char* end) {
    const size_t len = static_cast<size_t>(end - begin);
    char* copy = static_cast<char*>(malloc(len));
    if (!copy) return;
    memcpy(copy, begin, len);
    producer_lock_.lock();
    const uint64_t head = head_.load(std::memory_order_relaxed);
    // Both counters only grow, so their difference is the number of waiting lines: head 20000 and
    // tail 3616 differ by 16384, and both map to slot 3616, which is still occupied.
    if (head - tail_.load(std::memory_order_acquire) >= kRingSize) {
        producer_lock_.unlock();
        free(copy);
        wakeup_.notify_one();
        return;
    }
    ring_[head % kRingSize] = Entry{copy, len, level};
    head_.store(head + 1, std::memory_order_release);
    producer_lock_.unlock();
}

bool AsyncLogOutput::drain() {
    const uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head) return false;
    for (; tail != head; ++tail) {
        // The slot is released only after its line is out: a producer may
        // reuse it as soon as the tail moves past it.
        const Entry entry = ring_[tail % kRingSize];
        target_->write(entry.level, entry.line, entry.line + entry.len);
        free(entry.line);
        tail_.store(tail + 1, std::memory_order_release);
    }
    return true;
}

void AsyncLogOutput::run_writer() {
    // Signals belong to the program's own threads, never to the log writer.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        lock.unlock();
        const auto pause = drain() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        lock.lock();
        // stop_ is tested under the mutex that destruct() sets it under, so its notify cannot fall
        // between this test and the wait.
        if (!stop_) wakeup_.wait_for(lock, pause);
    }
    lock.unlock();
    drain();
}

// No thread may still call write() here. The join must precede the delete, since the writer's last
// drain uses the ring and the target.
void AsyncLogOutput::destruct() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wakeup_.notify_one();
    writer_.join();
    delete this;
}

ILogOutput* new_async_log_output(ILogOutput* target) {
    if (!target) return nullptr;
    return new AsyncLogOutput(target);
}
