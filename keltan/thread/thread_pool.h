#pragma once
// A pool of reusable keltan threads that run short tasks without creating a
// thread (and a stack) for each. A worker always runs on the vCPU that
// created it; joiners may be anywhere. Workers beyond the capacity end when
// they come back, so their stacks come from the vCPU's stack pool: a burst
// above the capacity then costs no system call.

#include <cstdint>

#include "keltan/common/identity_pool.h"
#include "keltan/thread/condition_variable.h"
#include "keltan/thread/thread.h"

namespace keltan {

class ThreadPoolBase;

// The control record of a pooled worker, kept on the worker's own stack (or,
// when pooling is bypassed, in the reserved space of a plain thread).
struct TPControl {
    thread* th;
    ThreadPoolBase* pool;
    thread_entry start;  // null = idle; ThreadPoolBase::stub = the exit marker
    void* arg;
    condition_variable cvar;  // where the worker, a joiner or the pool's destructor wait
    bool joinable;
    bool joining;   // one side of a join waits for the other
    spinlock lock;  // guards all of the above
};

// Makes every thread pool create plain threads (process-wide).
void set_bypass_threadpool(bool bypass);
bool __should_bypass_threadpool();

class ThreadPoolBase {
public:
    // A capacity of 0 creates a plain thread for every task.
    ThreadPoolBase(uint32_t capacity, uint64_t stack_size);

    // Starts start(arg) on an idle worker (or a new one) of the calling vCPU;
    // it runs when the vCPU gets to it, so callers usually yield to ->th.
    // Null when no thread could be created.
    TPControl* thread_create_ex(thread_entry start, void* arg, bool joinable);
    // Waits for a task started joinable: 0, or -1 with EINVAL.
    int join(TPControl* control);

    // The identity pool's constructor and destructor of workers.
    static int ctor(void* pool, void** out);
    static int dtor(void* pool, void* control);
    // The worker's loop.
    static void* stub(void* arg);

private:
    bool bypassed() const { return capacity_ == 0 || __should_bypass_threadpool(); }
    // -1 on error; 1 when the joiner must return the worker to the pool.
    static int do_thread_join(TPControl* control);

    const uint32_t capacity_;
    const uint64_t stack_size_;
    // Last, so that it is destroyed first: its destruction waits for the
    // workers handed out and ends the idle ones, which use the fields above.
    IdentityPoolBaseT<TPControl> workers_;
};

}  // namespace keltan
