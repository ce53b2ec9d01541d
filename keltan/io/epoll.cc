#include "keltan/io/epoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/io/epoll_common.h"

namespace keltan {

namespace {

void*& data_slot(InFlightEvent& entry, uint32_t kind) {
    if (kind == EVENT_READ) return entry.reader_data;
    if (kind == EVENT_WRITE) return entry.writer_data;
    return entry.error_data;
}

// The order in which ready kinds are handed out.
constexpr uint32_t FIRE_ORDER[] = {EVENT_ERROR, EVENT_READ, EVENT_WRITE};

}  // namespace

EventEngineEPoll::~EventEngineEPoll() {
    LOG_INFO("Finish event engine: epoll");
    close_fds();
}

void EventEngineEPoll::close_fds() {
    int err = errno;
    if (epfd_ >= 0) ::close(epfd_);
    if (evfd_ >= 0) ::close(evfd_);
    epfd_ = evfd_ = -1;
    errno = err;
}

int EventEngineEPoll::init() {
    epfd_ = epoll_create(1);
    if (epfd_ < 0) {
        epfd_ = -1;
        LOG_ERRNO_RETURN(0, -1, "failed to epoll_create(1)");
    }
    evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (evfd_ < 0) {
        close_fds();
        LOG_ERRNO_RETURN(0, -1, "failed to create eventfd");
    }
    // Edge-triggered: every write reports anew, whatever the counter holds,
    // so the counter need not be drained (see ready_entry).
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(evfd_);
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) < 0) {
        log_epoll_ctl_failure("_engine_fd", epfd_, EPOLL_CTL_ADD, evfd_, ev.events, ev.data.u64);
        int evfd = evfd_, epfd = epfd_;
        close_fds();
        LOG_ERRNO_RETURN(0, -1, "failed to add eventfd(", evfd, ") to epollfd(", epfd, ") ");
    }
    return 0;
}

int EventEngineEPoll::reset() {
    close_fds();
    inflight_.clear();
    pending_ = 0;
    return init();
}

int EventEngineEPoll::ctl(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(fd);
    int ret = epoll_ctl(epfd_, op, fd, &ev);
    if (ret < 0) {
        // A one-shot re-arm or a delete of a registration the kernel already
        // dropped is expected (the descriptor was closed) and handled.
        bool expected =
            errno == ENOENT && (op == EPOLL_CTL_DEL || (op == EPOLL_CTL_MOD && (events & EPOLLONESHOT)));
        if (!expected) log_epoll_ctl_failure("_engine_fd", epfd_, op, fd, events, ev.data.u64);
    }
    return ret;
}

int EventEngineEPoll::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    if (e.interests == 0) return 0;
    if (static_cast<size_t>(e.fd) >= inflight_.size()) inflight_.resize(2 * static_cast<size_t>(e.fd) + 2);
    InFlightEvent& entry = inflight_[e.fd];
    uint32_t add = e.interests & (EVENT_KINDS | ONE_SHOT);
    uint32_t cur = entry.interests & (EVENT_KINDS | ONE_SHOT);
    int op = EPOLL_CTL_ADD;
    if (cur) {
        if ((cur ^ e.interests) & ONE_SHOT) LOG_ERROR_RETURN(EALREADY, -1, "conflicted ONE_SHOT flag");
        for (uint32_t kind : FIRE_ORDER)
            if ((cur & add & kind) && data_slot(entry, kind) != e.data)
                LOG_ERROR_RETURN(EALREADY, -1, "conflicted interest(s)");
        op = EPOLL_CTL_MOD;
    }
    uint32_t events = epoll_events_of(cur | add);
    int ret = ctl(op, e.fd, events);
    // The kernel drops a registration when its descriptor is closed, and
    // the number may since have been reused: register it anew.
    if (ret < 0 && errno == ENOENT && op == EPOLL_CTL_MOD && (add & ONE_SHOT))
        ret = ctl(EPOLL_CTL_ADD, e.fd, events);
    if (ret < 0) LOG_ERROR_RETURN(0, -1, "failed to add_interest()");
    entry.interests |= add;
    for (uint32_t kind : FIRE_ORDER)
        if (add & kind) data_slot(entry, kind) = e.data;
    return 0;
}

int EventEngineEPoll::rm_interest(Event e) {
    if (e.fd < 0 || static_cast<size_t>(e.fd) >= inflight_.size())
        LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    if (e.interests == 0) return 0;
    InFlightEvent& entry = inflight_[e.fd];
    uint32_t cur = entry.interests & (EVENT_KINDS | ONE_SHOT);
    uint32_t rm = e.interests & cur;
    if (rm == 0) return 0;
    uint32_t left = cur & ~rm;
    // A one-shot entry without kinds keeps its disarmed kernel registration,
    // so that the next wait re-arms it with one modify.
    if (left != ONE_SHOT) {
        int ret = left ? ctl(EPOLL_CTL_MOD, e.fd, epoll_events_of(left)) : ctl(EPOLL_CTL_DEL, e.fd, 0);
        if (ret < 0 && !(left == 0 && errno == ENOENT)) LOG_ERROR_RETURN(0, -1, "failed to rm_interest()");
    }
    entry.interests &= ~rm;
    for (uint32_t kind : FIRE_ORDER)
        if (rm & kind) data_slot(entry, kind) = nullptr;
    return 0;
}

int EventEngineEPoll::wait_for_fd(int fd, uint32_t interests, Timeout timeout) {
    if (fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid fd");
    if (interests & (interests - 1)) LOG_ERROR_RETURN(EINVAL, -1, "can not wait for multiple interests");
    if (interests == 0) {
        // A descriptor beyond the table was never watched here (a stream
        // closed without ever having had to wait): nothing to drop.
        if (static_cast<size_t>(fd) >= inflight_.size()) return 0;
        return rm_interest({fd, EVENT_KINDS | ONE_SHOT, nullptr});
    }
    if (add_interest({fd, interests | ONE_SHOT, CURRENT}) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to add event interest");
    // Woken by the engine, which has already dropped the interest.
    if (sleep_in_engine(timeout) == 0) return 0;
    int err = errno;
    rm_interest({fd, interests, nullptr});
    errno = err;
    return -1;
}

int EventEngineEPoll::fetch(int timeout_ms) {
    if (pending_ == 0) {
        if (epfd_ <= 0) return 0;
        int n = epoll_wait_retrying(epfd_, events_, MAX_EVENTS, timeout_ms);
        pending_ = static_cast<uint16_t>(n > 0 ? n : 0);
    }
    return pending_;
}

InFlightEvent* EventEngineEPoll::ready_entry(const epoll_event& ev, uint32_t* kinds) {
    int fd = static_cast<int>(ev.data.u64);
    // A cancel only has to end the wait. The registration is edge-triggered,
    // so the next write reports again without the counter being read: that
    // saves a system call per cross-thread wake-up, the executors' hot path.
    // The counter cannot fill up (2^64 - 2 writes).
    if (fd == evfd_) return nullptr;
    if (fd < 0 || static_cast<size_t>(fd) >= inflight_.size()) return nullptr;
    InFlightEvent* entry = &inflight_[fd];
    *kinds = kinds_ready(ev.events, entry->interests);
    return entry;
}

void EventEngineEPoll::clear_fired_one_shot(int fd, const InFlightEvent& entry, uint32_t fired) {
    if (fired && (entry.interests & ONE_SHOT)) rm_interest({fd, fired, nullptr});
}

ssize_t EventEngineEPoll::wait_and_fire_events(uint64_t timeout) {
    if (fetch(epoll_timeout_ms(timeout)) == 0) return 0;
    ssize_t woken = 0;
    while (pending_ > 0) {
        const epoll_event& ev = events_[--pending_];
        uint32_t fired = 0;
        InFlightEvent* entry = ready_entry(ev, &fired);
        if (!entry) continue;
        for (uint32_t kind : FIRE_ORDER) {
            if (!(fired & kind)) continue;
            thread_interrupt(static_cast<thread*>(data_slot(*entry, kind)), ENXIO);
            ++woken;
        }
        clear_fired_one_shot(static_cast<int>(ev.data.u64), *entry, fired);
    }
    return woken;
}

ssize_t EventEngineEPoll::wait_for_events(void** data, size_t count, Timeout timeout) {
    // Events fetched earlier are delivered without waiting: a one-shot event
    // already taken from the kernel no longer makes the instance readable.
    if (pending_ == 0 && current_master_engine()->wait_for_fd(epfd_, EVENT_READ, timeout) < 0)
        return errno == ETIMEDOUT ? 0 : -1;
    if (fetch(0) == 0) return 0;
    size_t stored = 0;
    while (pending_ > 0 && count - stored >= 3) {
        const epoll_event& ev = events_[--pending_];
        uint32_t fired = 0;
        InFlightEvent* entry = ready_entry(ev, &fired);
        if (!entry) continue;
        for (uint32_t kind : FIRE_ORDER)
            if (fired & kind) data[stored++] = data_slot(*entry, kind);
        clear_fired_one_shot(static_cast<int>(ev.data.u64), *entry, fired);
    }
    return static_cast<ssize_t>(stored);
}

int EventEngineEPoll::cancel_wait() {
    return signal_eventfd(evfd_);
}

static EventEngineEPoll* new_epoll_engine(const char* name) {
    LOG_INFO("Init epoll event engine: ", name);
    return new_initialised_engine<EventEngineEPoll>();
}

MasterEventEngine* new_epoll_master_engine() {
    return new_epoll_engine("master");
}

CascadingEventEngine* new_epoll_cascading_engine() {
    return new_epoll_engine("cascading");
}

}  // namespace keltan
