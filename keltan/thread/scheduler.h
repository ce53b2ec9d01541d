#pragma once
// Internals shared by the scheduler's files: the full vCPU record, the list
// operations on thread links and the run-queue flag.

#include <atomic>
#include <cstdint>

#include "keltan/thread/null_engine.h"
#include "keltan/thread/sleep_heap.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace keltan {

enum vcpu_states : uint8_t { VCPU_RUNNING = 1, VCPU_STOPPING = 4 };

struct alignas(64) vcpu_t : vcpu_base {
    sleep_heap sleepq;
    std::atomic<uint8_t> runq_flag{0};   // set by the owner while it edits its run queue
    std::atomic<uint8_t> guest_flag{0};  // set by a vCPU inspecting this one (work stealing)
    uint8_t vcpu_flags = 0;
    std::atomic<uint8_t> vcpu_state{VCPU_RUNNING};
    std::atomic<int32_t> nthreads{1};
    thread* idle_worker = nullptr;
    thread* standbyq = nullptr;  // threads handed over by other OS threads
    spinlock standbyq_lock;
    std::atomic<int32_t> wakers{0};  // other OS threads between the standby queue and cancel_wait
    vcpu_t* prev_vcpu = nullptr;
    vcpu_t* next_vcpu = nullptr;
    NullEventEngine null_engine;
};

inline vcpu_t* vcpu_of(const thread* th) {
    return static_cast<vcpu_t*>(th->vcpu);
}

// The system page size, read once by vcpu_init.
extern uint32_t page_size;

// Brackets every change of the owner's run queue.
class runq_guard {
public:
    explicit runq_guard(vcpu_t* v) : v_(v) {
        v->runq_flag.store(1, std::memory_order_relaxed);
        while (v->guest_flag.load(std::memory_order_acquire)) spin_pause();
    }
    ~runq_guard() { v_->runq_flag.store(0, std::memory_order_release); }
    runq_guard(const runq_guard&) = delete;
    runq_guard& operator=(const runq_guard&) = delete;

private:
    vcpu_t* v_;
};

// A thread's state is read by other OS threads (interrupts, joins, migration,
// thread_stat) without the lock of the record's writer, so every access
// after the thread is published is atomic; on x86-64 these are plain moves.
inline void set_state(thread* th, uint16_t state) {
    __atomic_store_n(&th->state, state, __ATOMIC_RELEASE);
}
inline uint16_t get_state(const thread* th) {
    return __atomic_load_n(&th->state, __ATOMIC_ACQUIRE);
}

// Circular lists through thread::prev/next. A thread in no list links to itself.
inline void list_self_link(thread* th) {
    th->prev = th->next = th;
}
inline void list_insert_before(thread* pos, thread* th) {
    th->prev = pos->prev;
    th->next = pos;
    pos->prev->next = th;
    pos->prev = th;
}
inline void list_unlink(thread* th) {
    th->prev->next = th->next;
    th->next->prev = th->prev;
    list_self_link(th);
}
// Moves the whole circular list `first` in front of `pos`, keeping its order.
inline void list_splice_before(thread* pos, thread* first) {
    thread* last = first->prev;
    first->prev = pos->prev;
    pos->prev->next = first;
    last->next = pos;
    pos->prev = last;
}
// Queues whose head is the oldest member (wait queues, standby queues).
inline void queue_append(thread*& head, thread* th) {
    if (head) {
        list_insert_before(head, th);
    } else {
        list_self_link(th);
        __atomic_store_n(&head, th, __ATOMIC_RELEASE);
    }
}
inline void queue_remove(thread*& head, thread* th) {
    if (head == th) __atomic_store_n(&head, th->next == th ? nullptr : th->next, __ATOMIC_RELEASE);
    list_unlink(th);
}

// A thread that must leave a run queue in which it is alone: the idle thread
// is gone, which only a broken vCPU allows.
[[noreturn]] void fatal_alone_in_run_queue();

// Prepares the switch from `self` to its successor: sets both states, makes
// the successor CURRENT and counts the switch; returns the successor. `self`
// keeps its place in the run queue (a sleeper unlinks itself afterwards).
// Call under the run-queue flag.
inline thread* pass_cpu_to_next(thread* self, uint16_t new_state) {
    thread* next = self->next;
    if (next == self) fatal_alone_in_run_queue();
    set_state(self, new_state);
    set_state(next, RUNNING);
    CURRENT = next;
    ++next->vcpu->switch_count;
    return next;
}

// Hands `th` (already STANDBY) to v from another OS thread: appends it to
// v's standby queue and cuts v's idle wait short.
void hand_over(vcpu_t* v, thread* th);
// Waits until no other OS thread is still handing a thread over to v, so
// that v's engine (or v) may go.
void wait_for_wakers(vcpu_t* v);

// Moves the standby queue and the expired sleepers into the run queue's
// tail; returns how many threads became ready.
int resume_threads(vcpu_t* v);

// Ends the calling thread (its retval is set); never returns.
extern "C" [[noreturn]] void _keltan_thread_die(thread* th);

}  // namespace keltan
