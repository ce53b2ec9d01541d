// The POSIX engine: the C library's aio with thread notification. The
// completion runs on a C-library thread, which hands the result to the
// sleeping requester through the runtime's cross-thread wake-up.

#include <aio.h>
#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/fs/aio_wrapper.h"
#include "keltan/thread/thread.h"

namespace keltan {

// One POSIX request, on the requester's stack. The requester returns only after
// the completion handler has let go of it: until then the control block belongs
// to the C library and the handler.
struct posix_aiocb {
    aiocb cb;
    thread* requester = nullptr;
    int64_t result = 0;
    int error = 0;
    // Set by the handler as its very last touch of this request.
    std::atomic<bool> handed_over{false};

    explicit posix_aiocb(int fd, const void* buf = nullptr, size_t count = 0, off_t offset = 0) {
        memset(&cb, 0, sizeof(cb));
        cb.aio_fildes = fd;
        cb.aio_buf = const_cast<void*>(buf);
        cb.aio_nbytes = count;
        cb.aio_offset = offset;
        cb.aio_sigevent.sigev_notify = SIGEV_THREAD;
        cb.aio_sigevent.sigev_notify_function = &aio_completion_handler;
        cb.aio_sigevent.sigev_value.sival_ptr = this;
        requester = CURRENT;
    }

    template <typename Submit>
    ssize_t async_perform(Submit submit) {
        int ret = submit(&cb);
        if (ret < 0) return ret;
        // The completion's wake-up comes just before the hand-over: wait out
        // that gap by yielding. Any other wake-up may have cost the completion
        // its wake-up (a thread woken twice keeps the first code), so from
        // then on poll for the hand-over.
        uint64_t wait_us = Timeout::NEVER;
        while (!handed_over.load(std::memory_order_acquire)) {
            if (thread_usleep(Timeout(wait_us)) == 0) continue;
            if (errno == ENXIO) {
                while (!handed_over.load(std::memory_order_acquire)) thread_yield();
                break;
            }
            LOG_ERROR("unexpected wakeup!", ERRNO());
            wait_us = kRecheckUs;
        }
        if (result < 0) errno = error;
        return result;
    }

    // On the C library's notification thread, which is not a runtime thread.
    static void aio_completion_handler(sigval value) {
        auto* req = static_cast<posix_aiocb*>(value.sival_ptr);
        req->error = aio_error(&req->cb);
        req->result = aio_return(&req->cb);
        // Wake the requester only once it sleeps, so that the wake-up reaches
        // this request's wait and not some earlier or later sleep.
        while (thread_stat(req->requester) != SLEEPING) sched_yield();
        thread_interrupt(req->requester, ENXIO);
        req->handed_over.store(true, std::memory_order_release);
    }

private:
    static constexpr uint64_t kRecheckUs = 1000;
};

namespace {

// Transfers the entries one after the other; stops after a short piece.
template <typename Piece>
ssize_t piecewise(const struct iovec* iov, int iovcnt, off_t offset, Piece piece) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        ssize_t n = piece(iov[i], offset + total);
        if (n < 0) return n;
        total += n;
        if (static_cast<size_t>(n) < iov[i].iov_len) break;
    }
    return total;
}

}  // namespace

ssize_t posixaio::preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    ssize_t ret = piecewise(iov, iovcnt, offset, [fd](const iovec& v, off_t at) {
        return posixaio_pread(fd, v.iov_base, v.iov_len, at);
    });
    if (ret < 0) LOG_ERRNO_RETURN(0, -1, "failed to posixaio_preadv");
    return ret;
}

ssize_t posixaio::pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    ssize_t ret = piecewise(iov, iovcnt, offset, [fd](const iovec& v, off_t at) {
        return posixaio_pwrite(fd, v.iov_base, v.iov_len, at);
    });
    if (ret < 0) LOG_ERRNO_RETURN(0, -1, "failed to posixaio_pwrite()");
    return ret;
}

}  // namespace keltan

using keltan::posix_aiocb;

ssize_t posixaio_pread(int fd, void* buf, size_t count, off_t offset) {
    posix_aiocb req(fd, buf, count, offset);
    return req.async_perform([](aiocb* cb) { return aio_read(cb); });
}

ssize_t posixaio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    posix_aiocb req(fd, buf, count, offset);
    return req.async_perform([](aiocb* cb) { return aio_write(cb); });
}

int posixaio_fsync(int fd) {
    posix_aiocb req(fd);
    return static_cast<int>(req.async_perform([](aiocb* cb) { return aio_fsync(O_SYNC, cb); }));
}

int posixaio_fdatasync(int fd) {
    posix_aiocb req(fd);
    return static_cast<int>(req.async_perform([](aiocb* cb) { return aio_fsync(O_DSYNC, cb); }));
}
