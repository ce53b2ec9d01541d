#pragma once
// An executor is a vCPU that runs work handed to it by any thread of the
// process: a keltan thread of another vCPU or a plain OS thread issues a
// callable and waits until it has run. The callable runs as a keltan thread
// of the executor's vCPU, where it may block on sockets, locks and sleeps
// without blocking the caller's OS thread.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "keltan/common/object.h"
#include "keltan/thread/awaiter.h"
#include "keltan/init.h"

namespace keltan {

struct ExecutorQueueOption {
    // How often and for how long (microseconds; 0 = not at all) an idle
    // worker loop yields its vCPU before it sleeps.
    uint64_t max_yield_turn = 1024;
    uint64_t max_yield_usec = 1024;
};

class Executor {
public:
    class ExecutorImpl;
    struct create_on_current_vcpu {};

    // Starts an OS thread that starts the runtime with these flags and
    // options, runs the worker loop and stops the runtime.
    explicit Executor(int event_engine_flags = int(INIT_EVENT_EPOLL), int io_flags = 0,
                      const KeltanOptions& options = {}, const ExecutorQueueOption& queue = {});
    // Only the queue; its worker loop is run by export_as_executor.
    explicit Executor(create_on_current_vcpu);
    // Stops the worker loop after the tasks issued before, and waits for it.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // An executor whose worker loop runs as a keltan thread of the calling
    // vCPU; the loop has started when this returns.
    static Executor* export_as_executor();

    // Enqueues a task from any thread; while the queue is full, the calling
    // OS thread yields its time slice until a slot frees.
    static void _issue(ExecutorImpl* impl, Delegate<void> task);

    // Runs f() on the executor and returns its result, with errno as f left
    // it. A keltan caller sleeps (its vCPU runs other threads meanwhile); a
    // plain OS thread blocks.
    template <typename Context = AutoContext, typename F>
    std::invoke_result_t<F&> perform(F&& f) {
        using R = std::invoke_result_t<F&>;
        Awaiter<Context> awaiter;
        int err = 0;
        if constexpr (std::is_void_v<R>) {
            auto task = [&] {
                f();
                err = errno;
                awaiter.resume();
            };
            issue_and_wait(task, awaiter);
            errno = err;
        } else {
            std::optional<R> result;
            auto task = [&] {
                auto&& r = f();
                err = errno;
                result.emplace(std::forward<decltype(r)>(r));
                awaiter.resume();
            };
            issue_and_wait(task, awaiter);
            errno = err;
            return std::move(*result);
        }
    }

private:
    template <typename Task, typename Waiter>
    void issue_and_wait(Task& task, Waiter& awaiter) {
        _issue(impl_, Delegate<void>(&task, [](void* t) { (*static_cast<Task*>(t))(); }));
        // The task writes into this frame until it resumes us, so no
        // interrupt may end the wait early.
        while (awaiter.suspend(Timeout::never()) != 0) {
        }
    }

    ExecutorImpl* impl_;
};

}  // namespace keltan
