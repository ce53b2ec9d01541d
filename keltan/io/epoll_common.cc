/*
 * Translates interest bits into epoll masks and reported masks back into interest bits, and turns
 * the outcome of waits into plain return values. A thread parked by sleep_in_engine is released
 * with ENXIO, while the eventfd pair raises and clears a cancel request.
 */
#include "keltan/io/epoll_common.h"

#include <unistd.h>

#include <cerrno>

namespace keltan {

uint32_t epoll_events_of_kind(uint32_t kind) {
    switch (kind) {
        case EVENT_READ:
            return EPOLLIN | EPOLLRDHUP;
        case EVENT_WRITE:
            return EPOLLOUT;
        case EVENT_ERROR:
            return EPOLLERR;
        default:
            return 0;
    }
}

uint32_t epoll_events_of(uint32_t interests) {
    uint32_t events = 0;
    for (uint32_t kind : {EVENT_READ, EVENT_WRITE, EVENT_ERROR})
        if (interests & kind) events |= epoll_events_of_kind(kind);
    if (interests & ONE_SHOT) events |= EPOLLONESHOT;
    return events;
}

uint32_t kinds_ready(uint32_t epoll_events, uint32_t interests) {
    uint32_t ready = 0;
    if (epoll_events & EPOLLERR) ready |= EVENT_ERROR;
    // Epoll reports EPOLLERR and EPOLLHUP even when they were not requested, so they count for
    // readers and writers alike: EPOLLHUP alone with interests 3 gives 3.
    if (epoll_events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) ready |= EVENT_READ;
    if (epoll_events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ready |= EVENT_WRITE;
    return ready & interests;
}

int epoll_timeout_ms(uint64_t timeout_us) {
    if (timeout_us > 0 && timeout_us < 1024) return 1;
    // The mask clears the sign bit, so the result is never -1, which epoll_wait takes as no time
    // limit; 5000 us becomes 4 ms.
    return static_cast<int>((timeout_us >> 10) & 0x7fffffff);
}

int epoll_wait_retrying(int epfd, epoll_event* events, int max_events, int timeout_ms) {
    for (int backoff = 1;; backoff *= 2) {
        int n;
        do {
            n = epoll_wait(epfd, events, max_events, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return n;
        int err = errno;
        // The OS thread has nothing else to do while its engine is broken.
        ::usleep(backoff * 1024);
        // Time slept is taken off the remaining wait: 10 ms becomes 9, 7, 3 and then 0 over the
        // first four failures.
        timeout_ms = timeout_ms > backoff ? timeout_ms - backoff : 0;
        errno = err;
        if (backoff == 32) LOG_ERRNO_RETURN(0, 0, "epoll_wait() failed");
    }
}

int sleep_in_engine(Timeout timeout) {
    thread* self = CURRENT;
    self->flags |= THREAD_IN_ENGINE_WAIT;
    int ret = thread_usleep(timeout);
    // A return of 0 means that the full time passed, so it is the timeout, and an interrupt with
    // ENXIO is the success.
    int err = ret == 0 ? ETIMEDOUT : errno;
    self->flags &= ~THREAD_IN_ENGINE_WAIT;
    if (err == ENXIO) return 0;
    errno = err;
    return -1;
}

int signal_eventfd(int evfd) {
    uint64_t one = 1;
    return ::write(evfd, &one, sizeof(one)) < 0 ? -1 : 0;
}

void drain_eventfd(int evfd) {
    uint64_t counter;
    [[maybe_unused]] ssize_t n = ::read(evfd, &counter, sizeof(counter));
}

}  // namespace keltan
