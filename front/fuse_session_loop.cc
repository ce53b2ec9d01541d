// The multi-threaded session loop: every worker is an OS thread of its own
// that runs a keltan vCPU, so handlers may take runtime locks and wait for
// store executors on it.
#include <pthread.h>
#include <semaphore.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "front/fuse_ll.h"
#include "front/signals_blocked.h"
#include "keltan/init.h"
#include "src/common/zelfs_log.h"

namespace {

struct FuseLoopState {
    sem_t exit_sem;  // posted once by each worker that leaves its loop
    fuse_session* session;
};

// A worker cancelled in its receive ends here: without this its buffer
// would leak and its vCPU would stay registered after the thread is gone.
void worker_cancelled(void* arg) {
    auto* buf = static_cast<fuse_buf*>(arg);
    free(buf->mem);
    buf->mem = nullptr;
    keltan::fini();
}

void* fuse_do_work(void* arg) {
    auto* state = static_cast<FuseLoopState*>(arg);
    // Cancellation is allowed only while waiting for a request, never inside one.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    keltan::KeltanOptions options;
    options.use_pooled_stack_allocator = false;
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, options) < 0) {
        // Serving without a runtime would fail every request; fail the mount visibly.
        ZLOG_ERROR("fuse worker failed to start its runtime: `", strerror(errno));
        fuse_session_exit(state->session);
        sem_post(&state->exit_sem);
        return nullptr;
    }
    fuse_buf buf;
    memset(&buf, 0, sizeof(buf));
    pthread_cleanup_push(worker_cancelled, &buf);
    while (!fuse_session_exited(state->session)) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        const int r = fuse_session_receive_buf(state->session, &buf);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (r == -EINTR) continue;
        if (r == 0) break;  // unmounted
        if (r < 0) {
            fuse_session_exit(state->session);
            break;
        }
        fuse_session_process_buf(state->session, &buf);
        apply_pending_mount_read_ahead();
    }
    pthread_cleanup_pop(0);
    free(buf.mem);
    sem_post(&state->exit_sem);
    keltan::fini();
    return nullptr;
}

}  // namespace

int fuse_session_loop_mt_with_keltan(fuse_session* session, int thread_count) {
    FuseLoopState state;
    sem_init(&state.exit_sem, 0, 0);
    state.session = session;
    int result = 0;
    std::vector<pthread_t> workers;
    workers.reserve(thread_count > 0 ? thread_count : 0);
    {
        // Workers start with every signal blocked, so signals reach only this thread.
        AllSignalsBlocked blocked;
        for (int i = 0; i < thread_count; ++i) {
            pthread_t t;
            const int e = pthread_create(&t, nullptr, &fuse_do_work, &state);
            if (e != 0) {
                ZLOG_ERROR("Fail to create thread: `", e);
                result = e;
                break;
            }
            workers.push_back(t);
        }
    }
    ZLOG_INFO("fuse_session_loop_mt_with_keltan started threads: `", thread_count);
    // libfuse's signal handlers run on this thread (the workers block every
    // signal), mark the session exited and interrupt the wait.
    if (result == 0) {
        while (!fuse_session_exited(session)) sem_wait(&state.exit_sem);
    }
    for (pthread_t t : workers) pthread_cancel(t);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    sem_destroy(&state.exit_sem);
    return result;
}
