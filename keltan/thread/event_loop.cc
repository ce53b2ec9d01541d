/*
 * Alternates a wait callback and a handler on one thread, with `state_` as the only channel
 * between that thread and stop(). stop() sets STOPPING and sleeps on the wait queue; the loop
 * checks the state after each callback and leaves through finish(), which wakes the sleeper.
 */
#include "keltan/thread/event_loop.h"

#include <cerrno>

#include "keltan/thread/thread.h"
#include "keltan/thread/waitq.h"

namespace keltan {

namespace {

enum LoopState : int32_t { STOPPED = 0, RUNNING = 1, WAITING = 2, STOPPING = -1 };

class EventLoopImpl final : public EventLoop {
public:
    EventLoopImpl(EventLoopWait wait, EventLoopHandler handler) : wait_(wait), handler_(handler) {}
    ~EventLoopImpl() override { stop(); }

    void run() override { loop(); }

    void async_run() override {
        if (state_ != STOPPED) return;
        state_ = RUNNING;
        run_thread_ = thread_create(&EventLoopImpl::thread_main, this);
        // Without a thread no finish() would follow, and a later stop() would wait forever.
        if (!run_thread_) state_ = STOPPED;
    }

    void stop() override {
        if (state_ <= STOPPED) return;
        int32_t was = state_;
        state_ = STOPPING;
        if (was == WAITING && run_thread_) {
            // Ends a wait callback that sleeps in an event engine.
            thread_interrupt(run_thread_, EINTR);
            if (state_ == STOPPED) return;
        }
        while (state_ != STOPPED) stop_waitq_.wait(Timeout::never());
    }

private:
    static void* thread_main(void* arg) {
        auto* self = static_cast<EventLoopImpl*>(arg);
        // stop() may have run before this thread was first scheduled; loop() would overwrite
        // STOPPING with WAITING, so go straight to finish().
        if (self->state_ == RUNNING) {
            self->loop();
        } else {
            self->finish();
        }
        return nullptr;
    }

    void loop() {
        for (;;) {
            state_ = WAITING;
            int ret;
            do {
                ret = wait_(this);
            } while (ret == 0 && state_ != STOPPING);
            // A stop wins over a positive result: what the wait reported is then not handled.
            if (ret < 0 || state_ == STOPPING) break;
            state_ = RUNNING;
            if (handler_) {
                handler_(this);
                // stop() was called while the handler ran or slept; going round again would lose
                // the request.
                if (state_ != RUNNING) break;
            }
        }
        finish();
    }

    void finish() {
        run_thread_ = nullptr;
        // Set before the wake-up, since the waiters in stop() sleep again until they see STOPPED.
        state_ = STOPPED;
        stop_waitq_.resume_all(-1);
    }

    thread* run_thread_ = nullptr;
    volatile int32_t state_ = STOPPED;
    waitq stop_waitq_;
    EventLoopWait wait_;
    EventLoopHandler handler_;
};

}  // namespace

EventLoop* new_event_loop(EventLoopWait wait, EventLoopHandler handler) {
    if (!wait) {
        errno = EINVAL;
        return nullptr;
    }
    return new EventLoopImpl(wait, handler);
}

}  // namespace keltan
