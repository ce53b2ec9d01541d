/*
 * Brings the runtime up on the calling OS thread and takes it down again. init sets the process
 * options, creates the vCPU, then installs the engine and starts the requested facilities, noting
 * each started facility in thread-local flag words. fini reads those words, so it must run on the
 * OS thread that called init; a failed start uses it too, to undo a partial one.
 */
#include "keltan/init.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/fs/aio_wrapper.h"
#include "keltan/fs/exportfs.h"
#include "keltan/io/epoll.h"
#include "keltan/io/epoll_ng.h"
#include "keltan/net/et_socket.h"
#include "keltan/thread/fini_hook.h"
#include "keltan/thread/reset_handle.h"
#include "keltan/thread/signal.h"
#include "keltan/thread/stack_pool.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/thread_pool.h"
#include "keltan/thread/vcpu.h"

namespace keltan {

namespace {

// Selects the bits that name an engine; if none of them is set, init installs no engine.
constexpr uint64_t ENGINE_KIND_BITS = 0x3f;
// The engine kinds by bit number, in the order they are tried.
constexpr int ENGINE_TRY_ORDER[] = {0, 1, 5, 2};

// What has been started on this OS thread, recorded as each facility starts,
// so that fini (also the fini of a failed init) stops exactly that.
thread_local uint64_t started_event_flags = 0;
thread_local uint64_t started_io_flags = 0;

// Shared by all OS threads, unlike the flag words above, because fork handlers belong to the
// process.
std::atomic<bool> reset_handle_registed{false};

MasterEventEngine* new_master_engine(int kind) {
    switch (kind) {
        case 0:
            return new_epoll_master_engine();
        case 5:
            return new_epoll_ng_master_engine();
        default:
            return nullptr;
    }
}

// Takes the first requested kind that yields an engine. Flags 1 | 32 try epoll first and reach
// epoll_ng only if that gave null; flags 2 | 4 alone yield no engine and fail.
int install_master_engine(uint64_t event_flags) {
    for (const int kind : ENGINE_TRY_ORDER) {
        if (!(event_flags & (1ull << kind))) continue;
        if (MasterEventEngine* engine = new_master_engine(kind)) {
            CURRENT->vcpu->master_engine = engine;
            return 0;
        }
    }
    LOG_ERROR_RETURN(0, -1, "All master engines init failed");
}

// Starts one facility and records it; a negative result fails init.
template <typename Start>
bool start_facility(uint64_t& started, uint64_t flag, Start start) {
    const int r = start();
    if (r < 0) {
        // A result of -1 means errno is already set; any other negative value carries the error
        // itself, so -22 becomes errno 22.
        if (r != -1) errno = -r;  // a negated errno
        return false;
    }
    // Recorded only after success, so a facility that failed to start is not stopped later.
    started |= flag;
    return true;
}

// Stops at the first failure and leaves what already runs to the caller's fini. The engine has no
// flag recorded, since fini resets it regardless.
bool start_facilities(uint64_t event_flags, uint64_t io_flags, const KeltanOptions& options) {
    if ((event_flags & ENGINE_KIND_BITS) && install_master_engine(event_flags) < 0) return false;
    if ((event_flags & INIT_EVENT_SIGNAL) &&
        !start_facility(started_event_flags, INIT_EVENT_SIGNAL, [] { return sync_signal_init(); })) {
        return false;
    }
    if ((io_flags & INIT_IO_EXPORTFS) &&
        !start_facility(started_io_flags, INIT_IO_EXPORTFS, [] { return exportfs_init(0); })) {
        return false;
    }
    if ((io_flags & INIT_IO_LIBAIO) && !start_facility(started_io_flags, INIT_IO_LIBAIO, [&] {
            return libaio_wrapper_init(options.libaio_queue_depth);
        })) {
        return false;
    }
    if ((io_flags & INIT_IO_ET_POLLER) &&
        !start_facility(started_io_flags, INIT_IO_ET_POLLER, [] { return et_poller_init(); })) {
        return false;
    }
    return true;
}

void stop_facilities() {
    if (started_io_flags & INIT_IO_LIBAIO) libaio_wrapper_fini();
    if (started_io_flags & INIT_IO_ET_POLLER) et_poller_fini();
    if (started_io_flags & INIT_IO_EXPORTFS) exportfs_fini();
    if (started_event_flags & INIT_EVENT_SIGNAL) sync_signal_fini();
    // Cleared so that a later init on this OS thread starts with an empty record.
    started_event_flags = 0;
    started_io_flags = 0;
}

void register_fork_reset_once() {
    // exchange returns the old value, so just one caller registers even when several OS threads
    // run init at once. A fork handler cannot be unregistered, and a second registration would run
    // it twice in the child.
    if (reset_handle_registed.exchange(true)) return;
    pthread_atfork(nullptr, nullptr, &reset_all_handle);
    LOG_DEBUG("reset_all_handle registed ", NamedValue("getpid()", getpid()));
}

}  // namespace

int init(uint64_t event_engine_flags, uint64_t io_flags, const KeltanOptions& options) {
    if (options.use_pooled_stack_allocator) {
        set_keltan_thread_stack_allocator({nullptr, &pooled_stack_alloc}, {nullptr, &pooled_stack_dealloc});
    }
    if (options.bypass_threadpool) set_bypass_threadpool(true);
    // Returns without fini: when a vCPU already exists here, fini would tear down the running one.
    if (vcpu_init() < 0) return -1;
    if (!start_facilities(event_engine_flags, io_flags, options)) {
        // The cleanup may overwrite errno, which has to report why the start failed.
        const int e = errno;
        fini();
        errno = e;
        return -1;
    }
    register_fork_reset_once();
    return 0;
}

int fini() {
    if (!CURRENT) return -1;
    // The hooks run first, while facilities, engine and vCPU are still in place; the vCPU goes
    // last, after everything that was started on it.
    run_fini_hooks();
    stop_facilities();
    reset_master_event_engine_default();
    vcpu_fini();
    return 0;
}

}  // namespace keltan
