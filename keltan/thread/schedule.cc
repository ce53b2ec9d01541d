// Yield, sleep, wake-up and interruption of keltan threads.

#include <cerrno>
#include <cstdlib>

#include "keltan/common/alog.h"
#include "keltan/thread/context_switch.h"
#include "keltan/thread/scheduler.h"
#include "keltan/thread/thread.h"

namespace keltan {

namespace {

// A thread being shut down never sleeps longer than this.
constexpr uint64_t SHUTDOWN_SLEEP_CAP_US = 10000;

// The sleep under every blocking call: leaves the run queue, joins q (when
// given) and the sleep heap, and switches away; action(arg) runs on the next
// thread's stack. Returns 0 when the deadline passed, else -1 with errno =
// the wake-up's error number (-1 for a wait queue's normal wake-up).
int core_sleep(Timeout timeout, thread_list* q, void (*action)(void*), void* arg) {
    thread* self = CURRENT;
    vcpu_t* v = vcpu_of(self);
    if (q) q->lock.lock();
    self->lock.lock();
    thread* next;
    {
        runq_guard guard(v);
        next = pass_cpu_to_next(self, SLEEPING);
        list_unlink(self);
    }
    if (q) {
        queue_append(q->head, self);
        self->waitq = q;
    }
    refresh_now();
    self->ts_wakeup = timeout.expiry();
    v->sleepq.push(self);
    self->lock.unlock();
    if (q) q->lock.unlock();
    if (action) {
        switch_context_defer(self, next, action, arg);
    } else {
        switch_context(self, next);
    }
    const int e = self->error_number;
    if (e == 0) return 0;
    errno = e;
    self->error_number = 0;
    return -1;
}

// The public sleeps: a thread being shut down sleeps at most 10 ms and
// reports EPERM unless something else interrupted it.
int sleep_unless_shut_down(Timeout timeout, void (*action)(void*), void* arg) {
    if (!(__atomic_load_n(&CURRENT->flags, __ATOMIC_RELAXED) & THREAD_SHUTDOWN)) {
        return core_sleep(timeout, nullptr, action, arg);
    }
    const Timeout cap(SHUTDOWN_SLEEP_CAP_US);
    if (core_sleep(cap.expiry() < timeout.expiry() ? cap : timeout, nullptr, action, arg) < 0) return -1;
    errno = EPERM;
    return -1;
}

bool has_vcpu() {
    if (CURRENT) return true;
    LOG_ERROR_RETURN(ENOSYS, false, "Keltan not initialized in this thread");
}

struct deferred_action {
    void (*action)(void*);
    void* arg;
};

void* run_deferred_action(void*) {
    auto* d = reinterpret_cast<deferred_action*>(reinterpret_cast<char*>(CURRENT) - sizeof(deferred_action));
    d->action(d->arg);
    return nullptr;
}

// Runs action(arg) on a thread of its own, created READY.
void start_action_thread(void (*action)(void*), void* arg) {
    thread* th = thread_create(&run_deferred_action, nullptr, 0, sizeof(deferred_action));
    if (!th) {
        // Without a stack of its own the action would be lost; run it here,
        // before the sleep, rather than drop it.
        action(arg);
        return;
    }
    *reinterpret_cast<deferred_action*>(reinterpret_cast<char*>(th) - sizeof(deferred_action)) = {action,
                                                                                                  arg};
}

}  // namespace

void fatal_alone_in_run_queue() {
    LOG_FATAL("a thread must leave a run queue in which it is alone: the vCPU has lost its idle thread");
    abort();
}

int thread_yield() {
    thread* self = CURRENT;
    refresh_now_cheaply();
    self->error_number = 0;
    thread* next;
    {
        runq_guard guard(vcpu_of(self));
        next = pass_cpu_to_next(self, READY);
    }
    switch_context(self, next);
    return self->error_number;
}

int thread_yield_to(thread* th) {
    if (!th) return thread_yield();
    thread* self = CURRENT;
    if (th == self) {
        refresh_now_cheaply();
        return 0;
    }
    vcpu_t* v = vcpu_of(self);
    if (th->vcpu != v) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread ` must be run by the same vcpu as CURRENT!", th);
    }
    while (get_state(th) == STANDBY) resume_threads(v);
    if (get_state(th) != READY) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread ` must be READY!", th);
    }
    if (th == self->next) return thread_yield();
    {
        runq_guard guard(v);
        list_unlink(th);
        list_insert_before(self, th);
        set_state(self, READY);
        set_state(th, RUNNING);
        CURRENT = th;
        ++v->switch_count;
    }
    refresh_now_cheaply();
    self->error_number = 0;
    switch_context(self, th);
    return self->error_number;
}

int thread_usleep(Timeout timeout) {
    if (!has_vcpu()) return -1;
    if (timeout.expiry() <= now.load(std::memory_order_relaxed)) {
        const int e = thread_yield();
        if (e == 0) return 0;
        errno = e;
        return -1;
    }
    return sleep_unless_shut_down(timeout, nullptr, nullptr);
}

int thread_usleep_defer(Timeout timeout, void (*action)(void*), void* arg) {
    if (!has_vcpu()) return -1;
    thread* self = CURRENT;
    vcpu_t* v = vcpu_of(self);
    // The action must not run on the idle thread's stack.
    thread* idle = v->idle_worker;
    if (self->next == idle) {
        if (idle->next == self) {
            start_action_thread(action, arg);
            return thread_usleep(timeout);
        }
        runq_guard guard(v);
        thread* after = idle->next;
        list_unlink(idle);
        list_insert_before(after->next, idle);
    }
    return sleep_unless_shut_down(timeout, action, arg);
}

int thread_usleep(Timeout timeout, thread_list* q) {
    return core_sleep(timeout, q, nullptr, nullptr);
}

int thread_usleep_defer(Timeout timeout, thread_list* q, void (*action)(void*), void* arg) {
    return core_sleep(timeout, q, action, arg);
}

void prelocked_thread_interrupt(thread* th, int error_number) {
    th->error_number = error_number;
    if (thread_list* q = th->waitq) {
        q->lock.lock();
        queue_remove(q->head, th);
        q->lock.unlock();
        th->waitq = nullptr;
    }
    vcpu_t* v = vcpu_of(th);
    thread* self = CURRENT;
    if (self && self->vcpu == v) {
        set_state(th, READY);
        if (th->sleep_index != -1) v->sleepq.remove(th);
        runq_guard guard(v);
        list_insert_before(self, th);
        return;
    }
    set_state(th, STANDBY);
    hand_over(v, th);
}

void thread_interrupt(thread* th, int error_number) {
    if (!th) {
        LOG_ERROR_RETURN(EINVAL, , "invalid parameter");
    }
    const uint16_t state = get_state(th);
    if (state != SLEEPING && state != READY) return;
    locker<spinlock> guard(th->lock);
    if (get_state(th) == SLEEPING) {
        prelocked_thread_interrupt(th, error_number);
    } else if (get_state(th) == READY && th->error_number == 0) {
        th->error_number = error_number;
    }
}

int thread_shutdown(thread* th, bool flag) {
    if (!th) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid thread");
    }
    if (flag) {
        __atomic_fetch_or(&th->flags, uint32_t(THREAD_SHUTDOWN), __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&th->flags, ~uint32_t(THREAD_SHUTDOWN), __ATOMIC_RELAXED);
    }
    if (get_state(th) == SLEEPING) thread_interrupt(th, EPERM);
    return 0;
}

}  // namespace keltan
