// Thread records: creation, start, death, join, and where stacks come from.

#include "keltan/thread/thread.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/thread/condition_variable.h"
#include "keltan/thread/context_switch.h"
#include "keltan/thread/scheduler.h"
#include "keltan/thread/stack_pool.h"
#include "keltan/thread/thread_key.h"
#include "keltan/thread/valgrind_stacks.h"
#include "keltan/thread/waitq.h"

namespace keltan {

// Null marks an OS thread without a vCPU, where create_thread fails with ENOSYS. pass_cpu_to_next
// moves it to the successor.
constinit thread_local thread* CURRENT = nullptr;

namespace {

constexpr uint64_t MAX_RESERVED_ON_DEFAULT_STACK = 4ull << 20;
constexpr uint64_t MIN_STACK_SIZE = 16384;
constexpr uint64_t STACK_COLOURS = 512;
constexpr uint64_t STACK_COLOUR_STEP = 8;
constexpr uint64_t CACHE_LINE = 64;

// Counts the threads this OS thread created; shifts each new stack top so
// that records and hot frames do not all map to the same cache sets.
thread_local uint64_t stack_colour_counter = 0;

// release_stack uses the deallocator installed when a thread ends, not the one from its creation,
// so a replacement must also accept the stacks of threads still alive. Both are plain variables:
// set them before other OS threads create or end threads.
stack_alloc_delegate keltan_thread_alloc{nullptr, &default_keltan_thread_stack_alloc};
stack_dealloc_delegate keltan_thread_dealloc{nullptr, &default_keltan_thread_stack_dealloc};

uint64_t round_up(uint64_t x, uint64_t unit) {
    return (x + unit - 1) / unit * unit;
}
uint64_t round_down(uint64_t x, uint64_t unit) {
    return x / unit * unit;
}

// The limit depends on the requested size, before any rounding: a 64 KiB stack may reserve up to
// 32 KiB, and size 0, meaning the default stack, up to 4 MiB.
bool reserved_space_fits(uint64_t stack_size, uint32_t reserved_space) {
    if (stack_size == 0) return reserved_space <= MAX_RESERVED_ON_DEFAULT_STACK;
    return reserved_space <= stack_size / 2;
}

// The record lies inside the stack it describes, so th is gone after this call. The Valgrind id
// and the fiber are therefore given up first, and callers must not be running on this stack.
void release_stack(thread* th) {
    unregister_stack_with_valgrind(th->valgrind_stack_id);
    sanitizer_fiber_destroy(th->sanitizer_fiber);
    if (th->flags & THREAD_POOLED_STACK) {
        pooled_stack_dealloc(nullptr, th->stack_base, th->stack_size);
    } else if (keltan_thread_dealloc) {
        keltan_thread_dealloc(th->stack_base, th->stack_size);
    }
}

// The deferred action of a thread that nobody will join.
void dispose(void* arg) {
    release_stack(static_cast<thread*>(arg));
}

// The deferred action of a joinable thread: its joiner waits for this lock
// and frees the stack, which is safe only once the thread has left it.
void release_record_lock(void* arg) {
    static_cast<thread*>(arg)->lock.unlock();
}

}  // namespace

// posix_memalign returns its error instead of setting errno, hence the explicit err. Page
// alignment is what lets mprotect cover exactly the lowest page.
void* default_keltan_thread_stack_alloc(void*, size_t size) {
    void* p = nullptr;
    const int err = posix_memalign(&p, page_size, size);
    if (err != 0) {
        LOG_ERROR_RETURN(err, nullptr, "Failed to allocate keltan stack! ", ERRNO(err));
    }
    madvise(p, size, MADV_NOHUGEPAGE);
    mprotect(p, page_size, PROT_NONE);  // the guard page below the stack
    return p;
}

// The guard page must be writable again before free, since the allocator may reuse or write to
// that memory. MADV_DONTNEED gives the physical pages back even if free keeps the block.
void default_keltan_thread_stack_dealloc(void*, void* ptr, size_t size) {
    mprotect(ptr, page_size, PROT_READ | PROT_WRITE);
    madvise(ptr, size, MADV_DONTNEED);
    free(ptr);
}

void set_keltan_thread_stack_allocator(stack_alloc_delegate alloc, stack_dealloc_delegate dealloc) {
    keltan_thread_alloc = alloc;
    keltan_thread_dealloc = dealloc;
}

namespace {

// Checks the arguments, sizes and allocates the stack, builds the record and first frame inside
// it, then queues the thread. Failures all come before the record exists, so nothing has to be
// undone. The creator keeps running.
thread* create_thread(stack_alloc_delegate alloc, thread_entry start, void* arg, uint64_t stack_size,
                      uint32_t reserved_space, uint64_t options) {
    if (!reserved_space_fits(stack_size, reserved_space)) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "`must be <= half of `",
                         NamedValue("reserved_space", reserved_space), NamedValue("stack_size", stack_size));
    }
    if (stack_size == 0) stack_size = DEFAULT_STACK_SIZE;
    if (options > (THREAD_JOINABLE | THREAD_MIGRATABLE)) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid flags", HEX(options), ' ', ERRNO());
    }
    thread* creator = CURRENT;
    if (!creator) {
        LOG_ERROR_RETURN(ENOSYS, nullptr, "Keltan not initialized in this vCPU (OS thread)");
    }

    // The counter's 513th value wraps to colour 0. Since the record is rounded down to a cache
    // line, its position moves by one line for every eight threads.
    const uint64_t colour = (stack_colour_counter++ % STACK_COLOURS) * STACK_COLOUR_STEP;
    // Room for the guard page, colour, record and reserved space; CACHE_LINE - 1 covers what
    // rounding the record down can lose. A request for 8192 bytes is thus raised to at least
    // 16384.
    const uint64_t minimal = round_up(
        std::max(MIN_STACK_SIZE, page_size + reserved_space + colour + sizeof(thread) + CACHE_LINE - 1),
        page_size);
    stack_size = round_up(stack_size, page_size);
    if (stack_size < minimal) {
        // The backtick of this message is text, so it goes in as a value.
        LOG_WARN("`", NamedValue("stack_size", stack_size),
                 " is less than minimal value `, use the minimal value instead", minimal);
        stack_size = minimal;
    }
    if (!alloc) return nullptr;
    auto* base = static_cast<char*>(alloc(stack_size));
    if (!base) return nullptr;

    // From the top down the stack holds the colour gap, the record, the reserved space and the
    // first frame; the guard page is at the bottom.
    const uintptr_t record_end = uintptr_t(base + stack_size - colour);
    auto* th = reinterpret_cast<thread*>(round_down(record_end - sizeof(thread), CACHE_LINE));
    list_self_link(th);
    th->vcpu = nullptr;
    th->sleep_index = -1;
    th->error_number = 0;
    th->waitq = nullptr;
    th->flags = uint32_t(options);
    // A plain store will do, as no other thread can see the record before it enters the run queue.
    th->state = READY;
    new (&th->lock) spinlock();
    th->ts_wakeup = 0;
    th->arg = arg;
    th->start = start;
    th->stack_base = base;
    th->stack_low = base + page_size;
    th->stack_size = stack_size;
    new (&th->join_waitq) thread_list();
    th->valgrind_stack_id = register_stack_with_valgrind(th->stack_low, base + stack_size);
    th->sanitizer_fiber = sanitizer_fiber_create();

    // The initial frame: the first switch-in pops the record into the frame
    // pointer and returns into the stub; the two zeros end backtraces.
    auto* top = reinterpret_cast<uint64_t*>(round_down(uintptr_t(th) - reserved_space, CACHE_LINE));
    top[-1] = 0;
    top[-2] = 0;
    top[-3] = uint64_t(&_keltan_thread_stub);
    top[-4] = uint64_t(th);
    th->stack_ptr = top - 4;

    vcpu_t* v = vcpu_of(creator);
    // The record is complete by now. Inserting before the running creator puts it at the tail of
    // the circular queue, so threads already ready run first.
    runq_guard guard(v);
    th->vcpu = v;
    v->nthreads.fetch_add(1, std::memory_order_relaxed);
    list_insert_before(creator, th);
    return th;
}

}  // namespace

thread* thread_create(thread_entry start, void* arg, uint64_t stack_size, uint32_t reserved_space,
                      uint64_t options) {
    return create_thread(keltan_thread_alloc, start, arg, stack_size, reserved_space, options);
}

thread* thread_create_on_pooled_stack(thread_entry start, void* arg, uint64_t stack_size) {
    thread* th = create_thread({nullptr, &pooled_stack_alloc}, start, arg, stack_size, 0, 0);
    // Makes release_stack return the stack to the pool whatever deallocator is installed. Setting
    // it after creation is in time, because the new thread cannot run until the creator gives up
    // the CPU.
    if (th) th->flags |= THREAD_POOLED_STACK;
    return th;
}

extern "C" [[noreturn]] void _keltan_thread_start(thread* th) {
    sanitizer_arrive(nullptr);
    void* arg = th->arg;
    th->arg = nullptr;
    // The result goes into the record because a joiner reads it there after this stack is no
    // longer in use.
    th->retval = th->start(arg);
    _keltan_thread_die(th);
}

extern "C" [[noreturn]] void _keltan_thread_die(thread* th) {
    // Done while the thread is still RUNNING and holds no lock.
    deallocate_tls(&th->tls);
    // Held across the switch below: a joiner woken by resume_one cannot get past it and free the
    // stack while this code still runs on it.
    th->lock.lock();
    set_state(th, DONE);
    resume_one(&th->join_waitq, -1);
    vcpu_t* v = vcpu_of(th);
    v->nthreads.fetch_sub(1, std::memory_order_relaxed);
    thread* next;
    {
        runq_guard guard(v);
        // The successor must be taken before list_unlink, which links th to itself and loses its
        // place.
        next = pass_cpu_to_next(th, DONE);
        list_unlink(th);
    }
    // Does not return, so only threads nobody joins reach the next line. Either action runs after
    // the switch, off the dying stack.
    if (th->flags & THREAD_JOINABLE) switch_context_die(next, &release_record_lock, th);
    switch_context_die(next, &dispose, th);
}

void thread_exit(void* retval) {
    thread* self = CURRENT;
    self->retval = retval;
    _keltan_thread_die(self);
}

// The handle is the record itself. Enable joining before the thread dies, because
// _keltan_thread_die reads the flag to choose between keeping the stack for a joiner and disposing
// of it.
join_handle* thread_enable_join(thread* th, bool flag) {
    if (flag) {
        __atomic_fetch_or(&th->flags, uint32_t(THREAD_JOINABLE), __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&th->flags, ~uint32_t(THREAD_JOINABLE), __ATOMIC_RELAXED);
    }
    return reinterpret_cast<join_handle*>(th);
}

// Frees the record along with the stack, so a handle can be joined only once.
void* thread_join(join_handle* jh) {
    auto* th = reinterpret_cast<thread*>(jh);
    if (!(th->flags & THREAD_JOINABLE)) {
        LOG_ERROR_RETURN(ENOSYS, nullptr, "join is not enabled for thread ", th);
    }
    // The dying thread releases this lock only after it has left its stack.
    th->lock.lock();
    auto* q = static_cast<condition_variable*>(&th->join_waitq);
    while (get_state(th) != DONE) q->wait(&th->lock);
    // Copied out first, since release_stack frees the record. The lock is never released; it goes
    // with the record.
    void* retval = th->retval;
    release_stack(th);
    return retval;
}

// Stops at the first failed creation but joins those already made: if the third of five fails, it
// returns 2. Up to 32 handles need no heap memory.
uint64_t threads_create_join(uint64_t n, thread_entry start, void* arg, uint64_t stack_size) {
    constexpr uint64_t ON_STACK = 32;
    thread* local[ON_STACK];
    std::unique_ptr<thread*[]> heap;
    thread** handles = local;
    if (n > ON_STACK) {
        heap.reset(new thread*[n]);
        handles = heap.get();
    }
    uint64_t created = 0;
    while (created < n) {
        thread* th = thread_create(start, arg, stack_size);
        if (!th) break;
        thread_enable_join(th);
        handles[created++] = th;
    }
    for (uint64_t i = 0; i < created; ++i) thread_join(reinterpret_cast<join_handle*>(handles[i]));
    return created;
}

uint16_t thread_stat(thread* th) {
    return get_state(th);
}

// Takes memory from the low end by raising stack_low, while frames grow down towards it, so both
// share one stack. A 24-byte request returns the old stack_low, stores the size at offset 24 and
// moves stack_low up by 32.
void* stackful_malloc(size_t size) {
    thread* self = CURRENT;
    char* p = self->stack_low;
    *reinterpret_cast<uint32_t*>(p + size) = uint32_t(size);
    self->stack_low = p + size + 8;
    return p;
}

// Frees ptr and whatever was allocated after it, so blocks must be released in reverse order.
void stackful_free(void* ptr) {
    CURRENT->stack_low = static_cast<char*>(ptr);
}

}  // namespace keltan
