#include "keltan/executor.h"

#include <atomic>
#include <thread>

#include "keltan/common/alog.h"
#include "keltan/common/ring_channel.h"
#include "keltan/thread/thread_pool.h"

namespace keltan {

namespace {

constexpr size_t QUEUE_SLOTS = 32768;
constexpr uint32_t POOLED_WORKERS = 32;
constexpr uint64_t WORKER_STACK_SIZE = 8ull << 20;

// What the worker loop hands to the pooled thread that runs one task.
struct EventBlock {
    Delegate<void> task;
    thread* loop_thread;
};

}  // namespace

class alignas(common::CACHE_LINE_BYTES) Executor::ExecutorImpl {
public:
    explicit ExecutorImpl(const ExecutorQueueOption& queue)
        : channel(queue.max_yield_turn, queue.max_yield_usec) {}

    void launch(int event_engine_flags, int io_flags, KeltanOptions options) {
        if (init(uint64_t(event_engine_flags), uint64_t(io_flags), options) < 0) {
            // Callers wait for their tasks; a bare vCPU still runs them.
            LOG_ERROR("executor runs without its requested runtime facilities ", ERRNO());
            if (init(0, 0, KeltanOptions{}) < 0) return;
        }
        do_loop();
        fini();
    }

    void do_loop() {
        loop_thread = CURRENT;
        ThreadPoolBase pool(POOLED_WORKERS, WORKER_STACK_SIZE);
        LOG_INFO("worker start");
        for (;;) {
            const Delegate<void> task = channel.receive();
            if (!task) break;  // the stop marker
            EventBlock block{task, loop_thread};
            TPControl* worker = pool.thread_create_ex(&do_event, &block, false);
            if (!worker) {
                // No thread to run it on: running it here delays the queue,
                // but loses no caller.
                task();
                continue;
            }
            thread_yield_to(worker->th);
        }
        LOG_INFO("worker finished");
        // Leaving the scope destroys the pool, which waits for every task.
    }

    // Takes the task and lets the loop go on at once; runs the task later.
    static void* do_event(void* arg) {
        const EventBlock block = *static_cast<EventBlock*>(arg);
        thread_yield_to(block.loop_thread);
        block.task();
        return nullptr;
    }

    static void* loop_entry(void* impl) {
        auto* self = static_cast<ExecutorImpl*>(impl);
        self->do_loop();
        self->finished.store(true, std::memory_order_release);
        return nullptr;
    }

    std::thread th;
    thread* loop_thread = nullptr;
    common::RingChannel<common::LockfreeMPMCRingQueue<Delegate<void>, QUEUE_SLOTS>> channel;
    std::atomic<bool> finished{false};
};

Executor::Executor(int event_engine_flags, int io_flags, const KeltanOptions& options,
                   const ExecutorQueueOption& queue)
    : impl_(new ExecutorImpl(queue)) {
    impl_->th = std::thread(&ExecutorImpl::launch, impl_, event_engine_flags, io_flags, options);
}

Executor::Executor(create_on_current_vcpu) : impl_(new ExecutorImpl(ExecutorQueueOption{1024, 1024})) {}

Executor::~Executor() {
    _issue(impl_, Delegate<void>());
    if (impl_->th.joinable()) {
        impl_->th.join();
    } else {
        while (!impl_->finished.load(std::memory_order_acquire)) thread_yield();
    }
    delete impl_;
}

Executor* Executor::export_as_executor() {
    auto* executor = new Executor(create_on_current_vcpu{});
    thread* loop = thread_create(&ExecutorImpl::loop_entry, executor->impl_, WORKER_STACK_SIZE);
    if (!loop) {
        executor->impl_->finished.store(true, std::memory_order_relaxed);  // no loop to wait for
        delete executor;
        return nullptr;
    }
    thread_yield_to(loop);
    return executor;
}

void Executor::_issue(ExecutorImpl* impl, Delegate<void> task) {
    impl->channel.send(task);
}

}  // namespace keltan
