/*
 * Puts threads to sleep until descriptors become ready, or hands ready data to a cascading caller,
 * through nested epoll instances. Registration goes straight to the per-kind pollers; fetch()
 * reads the main poller to learn which of them have events and pulls those into their batches, and
 * fire() or wait_for_events() pops the batches. For a sleeping thread the registered data points
 * to an Event on its own stack, so its registrations and batched events must be gone before
 * wait_for_fd returns.
 */
#include "keltan/io/epoll_ng.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/io/epoll_common.h"

namespace keltan {

namespace {

// The kinds in the order their pollers follow the main one.
constexpr uint32_t KINDS[] = {EVENT_READ, EVENT_WRITE, EVENT_ERROR};

}  // namespace

int EventEngineEPollNG::Poller::init() {
    if (epfd >= 0) {
        errno = EALREADY;
        return -1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        epfd = -1;
        LOG_ERRNO_RETURN(0, -1, "failed to epoll_create1");
    }
    return 0;
}

void EventEngineEPollNG::Poller::fini() {
    if (epfd >= 0) ::close(epfd);
    epfd = -1;
    pending = 0;
}

int EventEngineEPollNG::Poller::ctl(int op, int fd, uint32_t events, void* data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = data;
    int ret = epoll_ctl(epfd, op, fd, &ev);
    if (ret < 0) log_epoll_ctl_failure("epfd", epfd, op, fd, events, ev.data.u64);
    return ret;
}

void EventEngineEPollNG::Poller::fetch(int timeout_ms) {
    // epoll_wait rejects a batch size of 0, so a full batch is left alone; what did not fit stays
    // in the kernel for a later fetch.
    if (epfd < 0 || pending == MAX_EVENTS) return;
    pending += epoll_wait_retrying(epfd, events + pending, MAX_EVENTS - pending, timeout_ms);
}

bool EventEngineEPollNG::Poller::pop(uint64_t* data) {
    if (pending == 0) return false;
    *data = events[--pending].data.u64;
    return true;
}

EventEngineEPollNG::~EventEngineEPollNG() {
    fini();
}

void EventEngineEPollNG::close_fds() {
    // Closing may change errno, and the failure paths of init() need the original cause to reach
    // the caller.
    int err = errno;
    for (int i = ERROR_POLLER; i >= MAIN_POLLER; --i) pollers_[i].fini();
    if (evfd_ >= 0) ::close(evfd_);
    evfd_ = -1;
    errno = err;
}

void EventEngineEPollNG::fini() {
    LOG_INFO("Finish event engine: epoll-ng");
    close_fds();
}

int EventEngineEPollNG::init() {
    for (int i = MAIN_POLLER; i <= ERROR_POLLER; ++i) {
        if (pollers_[i].init() < 0) {
            close_fds();
            LOG_ERROR_RETURN(0, -1, "Failed to create sub poller ", i, ", because ", ERRNO());
        }
    }
    // Non-blocking, so that drain_eventfd() cannot stall the OS thread when the counter is zero.
    evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (evfd_ < 0) {
        close_fds();
        return -1;
    }
    Poller& main = pollers_[MAIN_POLLER];
    for (int i = READ_POLLER; i <= ERROR_POLLER; ++i) {
        // The index travels as the event data, so a reported 2 leads fetch() to
        // pollers_[WRITE_POLLER].
        if (main.ctl(EPOLL_CTL_ADD, pollers_[i].epfd, EPOLLIN, reinterpret_cast<void*>(uintptr_t(i))) < 0 &&
            errno > 0) {
            close_fds();
            return -1;
        }
    }
    if (main.ctl(EPOLL_CTL_ADD, evfd_, EPOLLIN, reinterpret_cast<void*>(uintptr_t(CANCEL_DATA))) < 0 &&
        errno > 0) {
        close_fds();
        return -1;
    }
    return 0;
}

int EventEngineEPollNG::reset() {
    // Closing the instances drops their batches and registrations, so interests have to be added
    // again afterwards.
    fini();
    return init();
}

int EventEngineEPollNG::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    uint32_t one_shot = (e.interests & ONE_SHOT) ? uint32_t(EPOLLONESHOT) : 0;
    uint32_t added = 0;
    for (int i = 0; i < 3; ++i) {
        uint32_t kind = KINDS[i];
        if (!(e.interests & kind)) continue;
        if (pollers_[READ_POLLER + i].ctl(EPOLL_CTL_ADD, e.fd, epoll_events_of_kind(kind) | one_shot,
                                          e.data) < 0) {
            // Only the kinds this call registered are undone: if READ succeeds and WRITE fails,
            // added is 1 and just the read poller is cleaned. errno is saved because the removal
            // may overwrite it.
            int err = errno;
            rm_interest({e.fd, added, nullptr});
            errno = err;
            return -err;
        }
        added |= kind;
    }
    return 0;
}

int EventEngineEPollNG::rm_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    int ret = 0;
    for (int i = 0; i < 3; ++i)
        if ((e.interests & KINDS[i]) && pollers_[READ_POLLER + i].ctl(EPOLL_CTL_DEL, e.fd, 0, nullptr) < 0)
            ret |= -errno;
    return ret;
}

bool EventEngineEPollNG::any_pending() const {
    for (int i = READ_POLLER; i <= ERROR_POLLER; ++i)
        if (pollers_[i].pending) return true;
    return false;
}

void EventEngineEPollNG::fetch(int timeout_ms) {
    Poller& main = pollers_[MAIN_POLLER];
    main.fetch(timeout_ms);
    uint64_t data;
    while (main.pop(&data)) {
        if (data >= READ_POLLER && data <= ERROR_POLLER) {
            pollers_[data].fetch(0);
        } else if (data == CANCEL_DATA) {
            // The main poller is level-triggered, so an undrained counter would end each later
            // wait at once.
            drain_eventfd(evfd_);
        } else {
            LOG_ERROR("Catch unknown event by engine ", data);
            errno = EINVAL;
        }
    }
}

ssize_t EventEngineEPollNG::fire() {
    ssize_t woken = 0;
    // Rounds take one event from each kind in turn and go on until the batches are empty, which
    // wait_for_fd relies on to flush its own record.
    for (bool took = true; took;) {
        took = false;
        for (int i = READ_POLLER; i <= ERROR_POLLER; ++i) {
            uint64_t data;
            if (!pollers_[i].pop(&data)) continue;
            took = true;
            auto* waiter = reinterpret_cast<Event*>(data);
            // A waiter on several kinds that became ready together is woken
            // by the first of them.
            if (!(waiter->interests & EVENT_KINDS)) continue;
            // EPOLLONESHOT only disables a registration, so it is deleted here to let the same
            // descriptor be added again; kinds that did not fire go too. Interests become 0 before
            // the wake-up so that further batched events of this waiter are skipped.
            rm_interest(*waiter);
            waiter->interests = 0;
            thread_interrupt(static_cast<thread*>(waiter->data), ENXIO);
            ++woken;
        }
    }
    return woken;
}

ssize_t EventEngineEPollNG::wait_and_fire_events(uint64_t timeout) {
    // Events are fired one call after they were fetched, so that a blocking
    // fetch never delays threads that are ready already.
    if (ssize_t woken = fire()) return woken;
    // Whatever this fetches is fired by a later call, so the 0 returned does not mean that nothing
    // was ready.
    fetch(epoll_timeout_ms(timeout));
    return 0;
}

int EventEngineEPollNG::wait_for_fd(int fd, uint32_t interests, Timeout timeout) {
    if (interests == 0) return 0;
    // The registration refers to this record, which lives on the waiter's
    // stack; it is removed and flushed from the batches before returning.
    Event waiter{fd, interests | ONE_SHOT, CURRENT};
    if (add_interest({fd, interests | ONE_SHOT, &waiter}) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to add event interest");
    // On success fire() has already removed the registrations, so nothing is left to undo.
    if (sleep_in_engine(timeout) == 0) return 0;
    int err = errno;
    rm_interest(waiter);
    // With interests at 0, fire() discards events that still point at this record; the
    // zero-timeout call empties the batches and may also wake other threads.
    waiter.interests = 0;
    wait_and_fire_events(0);
    errno = err;
    return -1;
}

ssize_t EventEngineEPollNG::wait_for_events(void** data, size_t count, Timeout timeout) {
    // Events fetched earlier are delivered without waiting: a one-shot event
    // already taken from the kernel no longer makes the pollers readable.
    if (!any_pending() &&
        current_master_engine()->wait_for_fd(pollers_[MAIN_POLLER].epfd, EVENT_READ, timeout) < 0)
        return errno == ETIMEDOUT ? 0 : -1;
    // Kinds take turns so that a busy one cannot fill the array alone; events beyond count stay
    // pending for the next call.
    size_t stored = 0;
    for (bool took = true; took && stored < count;) {
        took = false;
        for (int i = READ_POLLER; i <= ERROR_POLLER && stored < count; ++i) {
            uint64_t value;
            if (!pollers_[i].pop(&value)) continue;
            data[stored++] = reinterpret_cast<void*>(value);
            took = true;
        }
    }
    if (stored) return static_cast<ssize_t>(stored);
    fetch(0);
    return 0;
}

int EventEngineEPollNG::cancel_wait() {
    // The counter keeps its value until drained, so a cancel that comes before the engine blocks
    // still ends that wait.
    return signal_eventfd(evfd_);
}

static EventEngineEPollNG* new_epoll_ng_engine() {
    LOG_INFO("Init event engine: epoll-ng");
    return new_initialised_engine<EventEngineEPollNG>();
}

MasterEventEngine* new_epoll_ng_master_engine() {
    return new_epoll_ng_engine();
}

CascadingEventEngine* new_epoll_ng_cascading_engine() {
    return new_epoll_ng_engine();
}

}  // namespace keltan
