// The native engine: one kernel AIO context per vCPU, whose completions signal
// an eventfd that a polling runtime thread waits for in the vCPU's event
// engine. The poller stores each result in the request's control block (on the
// requester's stack) and wakes the requester with ENXIO.

#include <libaio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "keltan/common/alog.h"
#include "keltan/fs/aio_wrapper.h"
#include "keltan/fs/bounded_retry.h"
#include "keltan/io/event_engine.h"
#include "keltan/thread/reset_handle.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "keltan/thread/waitq.h"

namespace keltan {

namespace {

constexpr int kMaxQueueDepth = 2048;
constexpr uint64_t kPollerStackSize = 8ull << 20;
constexpr uint64_t kStopPollUs = 10 * 1000;

enum PollerState : int { stopped = 0, running = 1, waiting = 2, stop_requested = -1 };

// Stores a negative result of a libaio call as errno, as the bounded retry
// expects.
long errno_of(long r) {
    if (r < 0) errno = static_cast<int>(-r);
    return r;
}

int new_eventfd() {
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

}  // namespace

// The native engine of one OS thread (so of one vCPU).
struct libaio_context {
    int evfd = -1;
    int state = stopped;
    int depth = 32;
    io_context_t kctx = nullptr;
    thread* poller = nullptr;
    // Requesters waiting for room in a full kernel queue.
    waitq room;
};

// Rebuilds the context of the forking OS thread in the child: the kernel
// context and the eventfd are not inherited usefully across fork.
class AioResetHandle : public ResetHandle {
public:
    int reset() override;
};

thread_local libaio_context* libaio_ctx = nullptr;
thread_local AioResetHandle* reset_handler = nullptr;

// One native request. It lives on the requester's stack and the requester
// returns only after its completion has been handed over, so the kernel never
// writes into a dead frame or buffer, and no late completion wakes a thread
// that waits for something else.
struct libaiocb {
    iocb cb;
    int64_t result = 0;
    bool done = false;

    ssize_t submit_and_wait(uint64_t timeout);
    int cancel();

private:
    ssize_t completed();
    void wait_for_completion();
};

namespace {

void hand_out_completions(libaio_context* ctx) {
    io_event events[kMaxQueueDepth];
    for (;;) {
        long n = have_n_try([&] { return errno_of(io_getevents(ctx->kctx, 0, ctx->depth, events, nullptr)); },
                            "my_io_getevents", 0);
        for (long i = 0; i < n; ++i) {
            auto* req = reinterpret_cast<libaiocb*>(events[i].obj);
            req->result = static_cast<int64_t>(events[i].res);
            req->done = true;
            thread_interrupt(static_cast<thread*>(events[i].data), ENXIO);
        }
        if (n != ctx->depth) return;
        thread_yield();
    }
}

void* libaio_polling(void* arg) {
    auto* ctx = static_cast<libaio_context*>(arg);
    while (ctx->state == running) {
        ctx->state = waiting;
        long ready = have_n_try(
            [&] {
                return CURRENT->vcpu->master_engine->wait_for_fd(ctx->evfd, EVENT_READ, Timeout::never());
            },
            "wait_for_fd_readable", 0);
        if (ready >= 0) {
            uint64_t count;
            have_n_try([&] { return ::read(ctx->evfd, &count, sizeof(count)); }, "::read", sizeof(count));
        }
        if (ctx->state == stop_requested) break;
        ctx->state = running;
        hand_out_completions(ctx);
        ctx->room.resume_all();
    }
    ctx->state = stopped;
    return nullptr;
}

}  // namespace

ssize_t libaiocb::submit_and_wait(uint64_t timeout) {
    libaio_context* ctx = libaio_ctx;
    io_set_eventfd(&cb, ctx->evfd);
    cb.data = CURRENT;
    for (;;) {
        iocb* list[1] = {&cb};
        int r = io_submit(ctx->kctx, 1, list);
        if (r == 1) break;
        if (r == 0 || r == -EINTR) continue;
        if (r == -EAGAIN) {
            ctx->room.wait(Timeout::never());
            continue;
        }
        thread_usleep(Timeout(kRetrySleepUs));
        LOG_ERROR("failed to io_submit()", " ", ERRNO(-r));
        errno = -r;
        return r;
    }
    int woken = thread_usleep(Timeout(timeout));
    int err = woken < 0 ? errno : 0;
    if (done) return completed();
    cancel();
    wait_for_completion();
    if (err == 0) {
        uint64_t count = cb.aio_lio_opcode == IO_CMD_PREADV || cb.aio_lio_opcode == IO_CMD_PWRITEV
                             ? static_cast<uint64_t>(cb.u.v.nr)
                             : cb.u.c.nbytes;
        LOG_WARN("libaio timedout fd=", cb.aio_fildes, ", offset=", cb.u.c.offset, ", nbytes=", count);
        errno = ETIMEDOUT;
        return -1;
    }
    LOG_ERROR_RETURN(err, -1, "libaio interrupted");
}

ssize_t libaiocb::completed() {
    if (result >= 0) return result;
    LOG_ERROR_RETURN(static_cast<int>(-result), -1, "libaio result error");
}

// A request that the kernel may still complete must not be abandoned: its
// control block and buffer belong to the kernel until the completion arrives.
void libaiocb::wait_for_completion() {
    while (!done) thread_usleep(Timeout::never());
}

int libaiocb::cancel() {
    return have_n_try(
        [&] {
            if (done) return 0;
            io_event event;
            int r = io_cancel(libaio_ctx->kctx, &cb, &event);
            if (r == 0) {
                // Older kernels hand a cancelled request's event back here
                // instead of through the ring.
                result = static_cast<int64_t>(event.res);
                done = true;
            }
            return static_cast<int>(errno_of(r));
        },
        "io_cancel", 0);
}

namespace {

template <typename Prepare>
ssize_t libaio_request(Prepare prepare) {
    if (!libaio_ctx) {
        errno = ENOSYS;
        return -1;
    }
    libaiocb req;
    prepare(&req.cb);
    return req.submit_and_wait(Timeout::NEVER);
}

}  // namespace

int AioResetHandle::reset() {
    libaio_context* ctx = libaio_ctx;
    if (!ctx) return 0;
    LOG_INFO("reset libaio by reset handle");
    ::close(ctx->evfd);
    ctx->evfd = new_eventfd();
    if (ctx->evfd < 0) {
        LOG_ERROR("failed to create eventfd ", ERRNO());
        exit(-1);
    }
    io_destroy(ctx->kctx);
    ctx->kctx = nullptr;
    int ret = io_setup(ctx->depth, &ctx->kctx);
    if (ret < 0) {
        LOG_ERROR("failed to create aio context by io_setup() ", ERRNO(-ret), NamedValue("ret", ret));
        exit(-1);
    }
    thread_interrupt(ctx->poller, ECANCELED);
    return 0;
}

}  // namespace keltan

using namespace keltan;

int libaio_wrapper_init(int iodepth) {
    if (libaio_ctx) return 0;
    if (iodepth < 1) LOG_ERROR_RETURN(EINVAL, -1, "iodepth should be greater than 0");
    auto* ctx = new libaio_context;
    ctx->evfd = new_eventfd();
    ctx->depth = iodepth < kMaxQueueDepth ? iodepth : kMaxQueueDepth;
    if (ctx->evfd < 0) {
        int err = errno;
        LOG_ERROR("failed to create eventfd", " ", ERRNO(err));
        delete ctx;
        errno = err;
        return -1;
    }
    int ret = io_setup(ctx->depth, &ctx->kctx);
    if (ret < 0) {
        LOG_ERROR("failed to create aio context by io_setup() ", ERRNO(-ret), NamedValue("ret", ret));
        ::close(ctx->evfd);
        delete ctx;
        errno = -ret;
        return ret;
    }
    ctx->state = running;
    ctx->poller = thread_create(&libaio_polling, ctx, kPollerStackSize);
    if (!ctx->poller) {
        // Without a poller no request could ever complete.
        int err = errno;
        io_destroy(ctx->kctx);
        ::close(ctx->evfd);
        delete ctx;
        errno = err;
        return -1;
    }
    libaio_ctx = ctx;
    if (!reset_handler) reset_handler = new AioResetHandle;
    LOG_DEBUG("libaio initialized");
    return 0;
}

int libaio_wrapper_fini() {
    libaio_context* ctx = libaio_ctx;
    if (!ctx || ctx->state == stopped || !ctx->poller || ctx->evfd < 0) return 0;
    if (ctx->state == waiting) thread_interrupt(ctx->poller, ECANCELED);
    ctx->state = stop_requested;
    while (ctx->state != stopped) thread_usleep(Timeout(kStopPollUs));
    io_destroy(ctx->kctx);
    ::close(ctx->evfd);
    delete ctx;
    libaio_ctx = nullptr;
    delete reset_handler;
    reset_handler = nullptr;
    LOG_DEBUG("libaio finished");
    return 0;
}

ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset) {
    return libaio_request([&](iocb* cb) { io_prep_pread(cb, fd, buf, count, offset); });
}

ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return libaio_request([&](iocb* cb) { io_prep_pwrite(cb, fd, const_cast<void*>(buf), count, offset); });
}

ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return libaio_request([&](iocb* cb) { io_prep_preadv(cb, fd, iov, iovcnt, offset); });
}

ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return libaio_request([&](iocb* cb) { io_prep_pwritev(cb, fd, iov, iovcnt, offset); });
}
