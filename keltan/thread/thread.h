#pragma once
// keltan threads: user-space threads scheduled cooperatively on vCPUs (one
// vCPU per OS thread). A thread runs until it yields, sleeps, waits, migrates
// or ends; then the next ready thread of its vCPU runs.
//
// Blocking calls return -1 and set errno on failure, like system calls.

#include <cstddef>
#include <cstdint>

#include "keltan/common/object.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/timeout.h"

namespace keltan {

struct vcpu_base;
struct thread;
// A joinable thread's handle: the thread's own address under another type.
struct join_handle;

using thread_entry = void* (*)(void*);

// thread::state
enum states : uint16_t {
    READY = 0,     // in its vCPU's run queue
    RUNNING = 1,   // the vCPU's current thread
    SLEEPING = 2,  // out of the run queue, in the sleep heap and maybe a wait queue
    DONE = 4,      // ended, not yet joined
    STANDBY = 8,   // handed over by another OS thread, in a vCPU's standby queue
};

// thread::flags
enum thread_flags : uint32_t {
    THREAD_JOINABLE = 1,
    THREAD_MIGRATABLE = 2,
    THREAD_IN_ENGINE_WAIT = 4,  // set by event engines around their sleep
    THREAD_SHUTDOWN = 8,
    THREAD_POOLED_STACK = 16,  // the stack goes back to its OS thread's stack pool
};

// A wait-queue head: the oldest waiter (null when empty) and a lock. Waiters
// are linked circularly through their prev/next.
struct thread_list {
    thread* head = nullptr;
    spinlock lock;

    bool empty() const { return __atomic_load_n(&head, __ATOMIC_RELAXED) == nullptr; }
};

// The thread record. It lies at the top of the thread's own stack (the OS
// thread's own context has a heap record instead); its address is the
// thread's identity.
struct thread {
    thread* prev;  // links in the run queue, one wait queue or a standby queue
    thread* next;
    vcpu_base* vcpu;
    void* stack_ptr;       // saved stack pointer while not running
    int32_t sleep_index;   // position in the vCPU's sleep heap, -1 when not in it
    int32_t error_number;  // last wake-up: 0 deadline, -1 woken by a queue, else the interrupt's errno
    thread_list* waitq;    // the queue the thread sleeps in, or null
    uint32_t flags;        // thread_flags
    uint16_t state;        // states
    spinlock lock;         // guards state, error_number, waitq and ts_wakeup across wake-ups
    uint64_t ts_wakeup;    // deadline of the current sleep
    union {
        void* arg;  // until the thread starts
        void* tls;  // afterwards: its thread-local storage
    };
    union {
        thread_entry start;   // until the thread starts
        uint64_t wait_value;  // while it runs: what a lock needs to know about its wait
        void* retval;         // after it ended
    };
    char* stack_base;  // start of the stack allocation; its lowest page is the guard
    char* stack_low;   // lowest usable stack address
    uint64_t stack_size;
    thread_list join_waitq;
    unsigned valgrind_stack_id;  // the stack's registration when run under valgrind
    void* sanitizer_fiber;       // ThreadSanitizer's record of the thread, null in other builds
};

// The running thread of this OS thread's vCPU; null without a vCPU.
extern thread_local constinit thread* CURRENT;

inline constexpr uint64_t DEFAULT_STACK_SIZE = 8ull << 20;

// Creates a READY thread at the tail of the run queue without running it.
// stack_size 0 = 8 MiB. The `reserved_space` bytes just below the record,
// starting at (char*)th - reserved_space, are free for the creator. Options are
// THREAD_JOINABLE and THREAD_MIGRATABLE. Null and errno on failure.
thread* thread_create(thread_entry start, void* arg, uint64_t stack_size = 0, uint32_t reserved_space = 0,
                      uint64_t options = 0);

// As thread_create, but the stack comes from the calling OS thread's stack
// pool and goes back to the pool of the OS thread that frees it, whatever
// allocator is installed: for threads that are created and ended over and
// over on one vCPU, such as the workers of a thread pool.
thread* thread_create_on_pooled_stack(thread_entry start, void* arg, uint64_t stack_size);

// Runs the next ready thread; returns the error number of an interrupt that
// arrived meanwhile, else 0.
int thread_yield();
// Runs `th` (a READY thread of this vCPU) next; null = thread_yield().
int thread_yield_to(thread* th);

// Sleeps until the deadline: 0 when it passed, -1 and errno when interrupted.
// A thread being shut down never sleeps longer than 10 ms and gets EPERM.
int thread_usleep(Timeout timeout);
// As thread_usleep; action(arg) runs once the caller has left the CPU.
int thread_usleep_defer(Timeout timeout, void (*action)(void*), void* arg);

// Wakes a SLEEPING thread with `error_number` (its sleep returns -1 with that
// errno); a READY one gets it as the result of its pending yield.
void thread_interrupt(thread* th, int error_number);
// Sets or clears the shutdown flag; a SLEEPING thread is interrupted with EPERM.
int thread_shutdown(thread* th, bool flag = true);

join_handle* thread_enable_join(thread* th, bool flag = true);
// Waits until the thread ended, frees its stack, returns its return value.
void* thread_join(join_handle* jh);
// Creates n joinable threads and joins them all; returns how many were created.
uint64_t threads_create_join(uint64_t n, thread_entry start, void* arg, uint64_t stack_size = 0);

[[noreturn]] void thread_exit(void* retval);

uint16_t thread_stat(thread* th);

// Where thread stacks come from; the default allocator until replaced.
using stack_alloc_delegate = Delegate<void*, size_t>;
using stack_dealloc_delegate = Delegate<void, void*, size_t>;
void set_keltan_thread_stack_allocator(stack_alloc_delegate alloc, stack_dealloc_delegate dealloc);
void* default_keltan_thread_stack_alloc(void* obj, size_t size);
void default_keltan_thread_stack_dealloc(void* obj, void* ptr, size_t size);

// Memory from the bottom of the calling thread's own stack, released in LIFO order.
void* stackful_malloc(size_t size);
void stackful_free(void* ptr);

// Sleep and wake-up primitives of the wait queues. The sleep returns 0 when
// the deadline passed, else -1 with errno = the wake-up's error number.
int thread_usleep(Timeout timeout, thread_list* q);
int thread_usleep_defer(Timeout timeout, thread_list* q, void (*action)(void*), void* arg);
// Wakes a sleeping `th` with `error_number`; the caller holds th->lock.
void prelocked_thread_interrupt(thread* th, int error_number);

}  // namespace keltan
