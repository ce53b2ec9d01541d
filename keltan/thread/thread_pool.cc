/*
 * Runs tasks on reusable workers, each a keltan thread that loops in stub and keeps its TPControl
 * on its own stack. thread_create_ex takes a worker from the identity pool, writes the task into
 * its control and wakes it. When a joinable task ends, worker and joiner meet through `joining`:
 * whoever comes first sets it, waits, and afterwards returns the worker to the pool. A worker ends
 * once dtor has put EXIT_MARKER in `start`.
 */
#include "keltan/thread/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "keltan/common/alog.h"
#include "keltan/thread/thread_key.h"

namespace keltan {

namespace {

std::atomic<bool> bypass_threadpool{false};

const thread_entry EXIT_MARKER = &ThreadPoolBase::stub;

// What a new worker and its creator exchange at its birth.
struct WorkerBirth {
    thread* creator;
    TPControl* control;
};

}  // namespace

// join reads the flag again to tell a plain thread from a pooled worker, so it must keep its value
// between a task's creation and its join.
void set_bypass_threadpool(bool bypass) {
    bypass_threadpool.store(bypass, std::memory_order_relaxed);
}

bool __should_bypass_threadpool() {
    return bypass_threadpool.load(std::memory_order_relaxed);
}

ThreadPoolBase::ThreadPoolBase(uint32_t capacity, uint64_t stack_size)
    : capacity_(capacity), stack_size_(stack_size), workers_(capacity, {this, &ctor}, {this, &dtor}) {}

TPControl* ThreadPoolBase::thread_create_ex(thread_entry start, void* arg, bool joinable) {
    if (bypassed()) {
        thread* th = thread_create(start, arg, stack_size_, sizeof(TPControl));
        if (!th) return nullptr;
        if (joinable) thread_enable_join(th);
        // The thread is READY but has not run, so its record can still be filled in. thread_join
        // frees the stack that holds it.
        auto* control = new (reinterpret_cast<char*>(th) - sizeof(TPControl)) TPControl{};
        control->th = th;
        control->pool = this;
        control->start = start;
        control->arg = arg;
        control->joinable = joinable;
        return control;
    }
    TPControl* control = workers_.get();
    if (!control) return nullptr;
    locker<spinlock> guard(control->lock);
    control->joinable = joinable;
    control->joining = false;
    control->start = start;
    control->arg = arg;
    control->cvar.resume_one();
    return control;
}

int ThreadPoolBase::join(TPControl* control) {
    if (bypassed()) {
        thread_join(reinterpret_cast<join_handle*>(control->th));
        return 0;
    }
    const int r = do_thread_join(control);
    if (r < 0) return -1;
    if (r == 1) workers_.put(control);
    return 0;
}

int ThreadPoolBase::do_thread_join(TPControl* control) {
    locker<spinlock> guard(control->lock);
    if (!control->joinable) LOG_ERROR_RETURN(EINVAL, -1, "thread is not joinable");
    // A finished worker keeps `start` set while it waits for its joiner, so a late join still
    // passes this check.
    if (!control->start) LOG_ERROR_RETURN(EINVAL, -1, "thread is not running");
    if (control->start == EXIT_MARKER) LOG_ERROR_RETURN(EINVAL, -1, "thread is dying");
    if (control->joining) {
        // The worker has finished and waits for us; it returns itself.
        control->cvar.resume_one();
        return 0;
    }
    control->joining = true;
    control->cvar.wait(&control->lock);
    return 1;
}

int ThreadPoolBase::ctor(void* pool, void** out) {
    auto* self = static_cast<ThreadPoolBase*>(pool);
    WorkerBirth birth{CURRENT, nullptr};
    thread* th = thread_create_on_pooled_stack(&stub, &birth, self->stack_size_);
    if (!th) return -1;
    // Runs the worker just far enough to store the address of its control in birth, which lies on
    // this stack; it then yields back.
    thread_yield_to(th);
    birth.control->th = th;
    birth.control->pool = self;
    birth.control->start = nullptr;
    *out = birth.control;
    return 0;
}

int ThreadPoolBase::dtor(void*, void* obj) {
    auto* control = static_cast<TPControl*>(obj);
    locker<spinlock> guard(control->lock);
    if (control->start) {
        control->joinable = true;
        // do_thread_join takes the same spinlock.
        guard.unlock();
        do_thread_join(control);
        guard.lock();
    }
    control->start = EXIT_MARKER;
    control->cvar.resume_all();
    guard.unlock();
    // A worker that gives itself back beyond the capacity ends as soon as
    // this returns; a yield would only keep its stack from the next worker.
    if (control->th != CURRENT) thread_yield();
    return 0;
}

void* ThreadPoolBase::stub(void* arg) {
    TPControl control{};
    auto* birth = static_cast<WorkerBirth*>(arg);
    birth->control = &control;
    thread_yield_to(birth->creator);
    for (;;) {
        {
            locker<spinlock> guard(control.lock);
            while (!control.start) control.cvar.wait(&control.lock);
            if (control.start == EXIT_MARKER) return nullptr;
            // tls shares its storage with arg, and thread_setspecific takes a non-null value for
            // existing storage.
            CURRENT->tls = nullptr;
        }
        // The task's return value is dropped; join reports only success or failure.
        control.start(control.arg);
        deallocate_tls();  // the next task starts with no values
        bool joiner_waited;
        {
            locker<spinlock> guard(control.lock);
            // Kept in a local because `joining` is cleared below, before the choice of who returns
            // the worker.
            joiner_waited = control.joining;
            if (joiner_waited) {
                control.cvar.resume_all();
            } else if (control.joinable) {
                control.joining = true;
                control.cvar.wait(&control.lock);
            }
            control.start = nullptr;
            control.joinable = false;
            control.joining = false;
        }
        // Called without the lock, because the pool may run dtor on this very worker, and dtor
        // locks the control.
        if (!joiner_waited) control.pool->workers_.put(&control);
    }
}

}  // namespace keltan
