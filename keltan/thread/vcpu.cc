// vCPU life, the idle thread, the standby queue and migration.

#include "keltan/thread/vcpu.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "keltan/common/alog.h"
#include "keltan/thread/context_switch.h"
#include "keltan/thread/rwlock.h"
#include "keltan/thread/scheduler.h"
#include "keltan/thread/thread_key.h"

namespace keltan {

uint32_t page_size = 4096;

namespace {

// The longest block of an idle vCPU in its engine, even without sleepers.
constexpr uint64_t MAX_IDLE_WAIT_US = 10ull << 20;
// A busy vCPU still polls its engine at least this often.
constexpr uint64_t POLL_INTERVAL_US = 1000;
constexpr uint64_t WAIT_ALL_NAP_US = 1000;

// The ring of all vCPUs.
vcpu_t* pvcpu = nullptr;
spinlock vcpu_list_lock;
rwlock vcpu_list_rwlock;
std::atomic<int32_t> _n_vcpu{0};

void ring_insert(vcpu_t* v) {
    locker<spinlock> guard(vcpu_list_lock);
    if (!pvcpu) {
        v->prev_vcpu = v->next_vcpu = v;
        pvcpu = v;
        return;
    }
    v->next_vcpu = pvcpu;
    v->prev_vcpu = pvcpu->prev_vcpu;
    pvcpu->prev_vcpu->next_vcpu = v;
    pvcpu->prev_vcpu = v;
}

void ring_remove(vcpu_t* v) {
    while (vcpu_list_rwlock.lock(rwlock::WLOCK) != 0) {
    }
    {
        locker<spinlock> guard(vcpu_list_lock);
        v->prev_vcpu->next_vcpu = v->next_vcpu;
        v->next_vcpu->prev_vcpu = v->prev_vcpu;
        if (pvcpu == v) pvcpu = v->next_vcpu == v ? nullptr : v->next_vcpu;
    }
    vcpu_list_rwlock.unlock();
}

// The record of the OS thread's own context: RUNNING, on the OS thread's stack.
thread* new_os_thread_context() {
    auto* th = new (std::nothrow) thread{};
    if (!th) return nullptr;
    list_self_link(th);
    th->sleep_index = -1;
    th->state = RUNNING;
    th->sanitizer_fiber = sanitizer_fiber_of_os_thread();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &low, &size);
        th->stack_low = static_cast<char*>(low);
        th->stack_size = size;
        pthread_attr_destroy(&attr);
    }
    return th;
}

// Takes the standby queue and the expired sleepers; returns them as a
// circular list in `ready` (standby threads first, then sleepers earliest
// first) and their number.
int collect_ready(vcpu_t* v, thread*& ready) {
    int n = 0;
    ready = nullptr;
    if (__atomic_load_n(&v->standbyq, __ATOMIC_ACQUIRE)) {
        {
            locker<spinlock> guard(v->standbyq_lock);
            ready = v->standbyq;
            v->standbyq = nullptr;
        }
        thread* th = ready;
        do {
            set_state(th, READY);
            if (th->sleep_index != -1) v->sleepq.remove(th);
            ++n;
            th = th->next;
        } while (th != ready);
    }
    refresh_now_cheaply();
    while (!v->sleepq.empty() && v->sleepq.top()->ts_wakeup <= now.load(std::memory_order_relaxed)) {
        thread* th = v->sleepq.top();
        locker<spinlock> guard(th->lock);
        v->sleepq.remove(th);
        if (get_state(th) != SLEEPING) continue;  // already handed over by another OS thread
        if (thread_list* q = th->waitq) {
            q->lock.lock();
            queue_remove(q->head, th);
            q->lock.unlock();
            th->waitq = nullptr;
        }
        set_state(th, READY);
        queue_append(ready, th);
        ++n;
    }
    return n;
}

void splice_into_run_queue(vcpu_t* v, thread* ready) {
    runq_guard guard(v);
    list_splice_before(CURRENT, ready);
}

bool others_ready(vcpu_t* v, thread* self) {
    runq_guard guard(v);
    return self->next != self;
}

uint64_t idle_wait_us(vcpu_t* v) {
    if (v->sleepq.empty()) return MAX_IDLE_WAIT_US;
    const uint64_t deadline = v->sleepq.top()->ts_wakeup;
    const uint64_t t = now.load(std::memory_order_relaxed);
    return deadline <= t ? 0 : std::min(deadline - t, MAX_IDLE_WAIT_US);
}

bool stopping(vcpu_t* v) {
    return v->vcpu_state.load(std::memory_order_acquire) == VCPU_STOPPING;
}

// The idle thread: drives wake-ups from other OS threads, deadlines and I/O;
// blocks the OS thread in the engine only when it is the one ready thread.
void* idler(void*) {
    thread* self = CURRENT;
    vcpu_t* v = vcpu_of(self);
    uint64_t last_poll = now.load(std::memory_order_relaxed);
    while (!stopping(v)) {
        thread* ready;
        if (collect_ready(v, ready) > 0) {
            splice_into_run_queue(v, ready);
            thread_yield();
        } else if (others_ready(v, self)) {
            thread_yield();
        } else {
            if (stopping(v)) break;
            v->master_engine->wait_and_fire_events(idle_wait_us(v));
            last_poll = now.load(std::memory_order_relaxed);
            continue;
        }
        if (stopping(v)) break;
        const uint64_t t = now.load(std::memory_order_relaxed);
        if (t >= last_poll && t - last_poll >= POLL_INTERVAL_US) {
            v->master_engine->wait_and_fire_events(0);
            last_poll = t;
        }
    }
    return nullptr;
}

// Hands a READY thread of the calling vCPU over to `target`.
struct move_request {
    thread* th;
    vcpu_t* target;
};

void move_to_vcpu(void* arg) {
    auto* req = static_cast<move_request*>(arg);
    thread* th = req->th;
    vcpu_t* target = req->target;
    vcpu_t* v = vcpu_of(th);
    {
        runq_guard guard(v);
        list_unlink(th);
    }
    v->nthreads.fetch_sub(1, std::memory_order_relaxed);
    set_state(th, STANDBY);
    th->vcpu = target;
    target->nthreads.fetch_add(1, std::memory_order_relaxed);
    hand_over(target, th);
}

void release_stack_pages(void* arg) {
    auto* th = static_cast<thread*>(arg);
    if (!th->stack_base) return;
    const uintptr_t below = uintptr_t(th->stack_ptr) - uintptr_t(th->stack_base);
    madvise(th->stack_base, below / page_size * page_size, MADV_DONTNEED);
}

// Switches away from the running thread, which stays READY, and runs
// action(arg) once it is off its stack.
void yield_with_action(thread* self, void (*action)(void*), void* arg) {
    thread* next;
    {
        runq_guard guard(vcpu_of(self));
        next = pass_cpu_to_next(self, READY);
    }
    switch_context_defer(self, next, action, arg);
}

}  // namespace

void hand_over(vcpu_t* v, thread* th) {
    // Counted from before the append to after cancel_wait: once the owner has
    // drained its queue it may finish, so it waits for the count to drop.
    v->wakers.fetch_add(1);
    bool first;
    {
        locker<spinlock> guard(v->standbyq_lock);
        first = v->standbyq == nullptr;
        queue_append(v->standbyq, th);
    }
    // Whoever made the queue non-empty cuts the wait short after its append,
    // and the owner takes the whole queue at once: one system call serves a
    // burst of wake-ups.
    if (first) __atomic_load_n(&v->master_engine, __ATOMIC_SEQ_CST)->cancel_wait();
    v->wakers.fetch_sub(1);
}

void wait_for_wakers(vcpu_t* v) {
    while (v->wakers.load() != 0) sched_yield();
}

int resume_threads(vcpu_t* v) {
    thread* ready;
    const int n = collect_ready(v, ready);
    if (n > 0) splice_into_run_queue(v, ready);
    return n;
}

int vcpu_init(uint64_t flags) {
    if (flags > 3) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid flags ", HEX(flags));
    }
    // Set once, by the first vCPU; every other one passes the static's guard
    // after that write, so no vCPU reads it while another writes it.
    [[maybe_unused]] static const bool page_size_set = [] {
        page_size = uint32_t(sysconf(_SC_PAGESIZE));
        return true;
    }();
    if (CURRENT) return -1;
    auto* v = new (std::nothrow) vcpu_t;
    thread* context = v ? new_os_thread_context() : nullptr;
    if (!context) {
        delete v;
        LOG_ERROR_RETURN(ENOMEM, -1, "Failed to allocate vcpu ", ERRNO(ENOMEM));
    }
    context->vcpu = v;
    v->master_engine = &v->null_engine;
    v->switch_count = 0;
    v->vcpu_flags = uint8_t(flags);
    CURRENT = context;
    v->idle_worker = thread_create(&idler, nullptr, DEFAULT_STACK_SIZE);
    if (!v->idle_worker) {
        CURRENT = nullptr;
        delete context;
        delete v;
        return -1;
    }
    thread_enable_join(v->idle_worker);
    ring_insert(v);
    refresh_now();
    return _n_vcpu.fetch_add(1) + 1;
}

int wait_all() {
    thread* self = CURRENT;
    vcpu_t* v = vcpu_of(self);
    for (;;) {
        {
            runq_guard guard(v);
            if (self->prev == self->next && v->sleepq.empty() &&
                !__atomic_load_n(&v->standbyq, __ATOMIC_ACQUIRE)) {
                return 0;
            }
        }
        if (v->sleepq.empty()) {
            thread_yield();
        } else {
            thread_usleep(WAIT_ALL_NAP_US);
        }
    }
}

int vcpu_fini() {
    thread* context = CURRENT;
    if (!context) {
        LOG_ERROR_RETURN(ENOSYS, -1, "vcpu not initialized");
    }
    vcpu_t* v = vcpu_of(context);
    wait_all();
    deallocate_tls(&context->tls);
    ring_remove(v);
    v->vcpu_state.store(VCPU_STOPPING, std::memory_order_release);
    thread_join(reinterpret_cast<join_handle*>(v->idle_worker));
    wait_for_wakers(v);
    CURRENT = nullptr;
    delete context;
    delete v;
    return _n_vcpu.fetch_sub(1) - 1;
}

int get_vcpu_num() {
    return _n_vcpu.load();
}

int thread_migrate(thread* th, vcpu_base* target) {
    if (!th || !target) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread / vcpu must be specified");
    }
    thread* self = CURRENT;
    vcpu_t* v = vcpu_of(self);
    if (target == v) return 0;
    move_request req{th, static_cast<vcpu_t*>(target)};
    if (th == self) {
        // The move must wait until th is off its stack; the call returns on
        // the target's OS thread.
        yield_with_action(self, &move_to_vcpu, &req);
        return 0;
    }
    if (th->vcpu != v) {
        LOG_ERROR_RETURN(EINVAL, -1, "Try to migrate thread `, which is not on current vcpu.", th);
    }
    if (get_state(th) != READY) {
        LOG_ERROR_RETURN(EINVAL, -1, "Try to migrate thread `, which is not ready.", th);
    }
    move_to_vcpu(&req);
    return 0;
}

int stack_pages_gc(thread* th) {
    thread* self = CURRENT;
    if (!th || !self || th->vcpu != self->vcpu) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread ` must be run on CURRENT vCPU", th);
    }
    if (th == self) {
        yield_with_action(self, &release_stack_pages, th);
    } else {
        release_stack_pages(th);
    }
    return 0;
}

bool is_master_event_engine_default() {
    vcpu_t* v = vcpu_of(CURRENT);
    return v->master_engine == &v->null_engine;
}

void reset_master_event_engine_default() {
    vcpu_t* v = vcpu_of(CURRENT);
    MasterEventEngine* engine = v->master_engine;
    if (engine == &v->null_engine) return;
    __atomic_store_n(&v->master_engine, &v->null_engine, __ATOMIC_SEQ_CST);
    wait_for_wakers(v);
    delete engine;
}

}  // namespace keltan

// Entry points for debugger scripts.
extern "C" {
void* gdb_get_thread_stack_ptr(keltan::thread* th) {
    return th ? th->stack_ptr : nullptr;
}
keltan::thread* gdb_get_current_thread() {
    return keltan::CURRENT;
}
keltan::thread* gdb_get_next_thread(keltan::thread* th) {
    return th ? th->next : nullptr;
}
keltan::vcpu_base* gdb_get_vcpu(keltan::thread* th) {
    return th ? th->vcpu : nullptr;
}
size_t gdb_get_sleepq_size(keltan::vcpu_base* v) {
    return v ? static_cast<keltan::vcpu_t*>(v)->sleepq.size() : 0;
}
keltan::thread* gdb_get_sleepq_item(keltan::vcpu_base* v, size_t i) {
    return v ? static_cast<keltan::vcpu_t*>(v)->sleepq.at(i) : nullptr;
}
}
