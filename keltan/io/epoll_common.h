#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "keltan/common/alog.h"
#include "keltan/io/event_engine.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

// What the epoll-based engines share: how interests and readiness map onto
// epoll, how a timeout becomes epoll milliseconds, how epoll_wait is retried,
// and how a control failure is reported.
namespace keltan {

constexpr uint32_t EVENT_KINDS = EVENT_READ | EVENT_WRITE | EVENT_ERROR;

// The epoll events that register one kind of interest.
uint32_t epoll_events_of_kind(uint32_t kind);

// The epoll registration mask of a set of interests (ONE_SHOT included).
uint32_t epoll_events_of(uint32_t interests);

// The kinds among `interests` that the reported epoll events satisfy.
uint32_t kinds_ready(uint32_t epoll_events, uint32_t interests);

// Relative microseconds to epoll milliseconds: a cheap division by 1024,
// at least 1 ms for a non-zero timeout, capped at 31 bits.
int epoll_timeout_ms(uint64_t timeout_us);

// epoll_wait that retries on EINTR and backs off on other failures; after the
// last back-off it logs and returns 0 with errno kept.
int epoll_wait_retrying(int epfd, epoll_event* events, int max_events, int timeout_ms);

// Logs the warning of a failed epoll_ctl; `epfd_name` names the instance.
template <size_t N>
void log_epoll_ctl_failure(const char (&epfd_name)[N], int epfd, int op, int fd, uint32_t events,
                           uint64_t data) {
    LOG_WARN("failed to call epoll_ctl(", NamedValue(epfd_name, epfd), ", ", NamedValue("op", op), ", ",
             NamedValue("fd", fd), ", {", NamedValue("events", HEX(events)), ", ",
             NamedValue("data", reinterpret_cast<void*>(data)), "})", ERRNO());
}

// The master engine of the calling thread's vCPU.
inline MasterEventEngine* current_master_engine() {
    return CURRENT->vcpu->master_engine;
}

// Sleeps the calling thread, marked as waiting in an engine, until the
// deadline or an interrupt. 0 when woken by an engine (ENXIO); otherwise -1
// with errno ETIMEDOUT or the interrupter's code.
int sleep_in_engine(Timeout timeout);

// Drains the counter of a cancel eventfd.
void drain_eventfd(int evfd);

// Adds one to the counter of a cancel eventfd; 0 or -1 with errno.
int signal_eventfd(int evfd);

// Sets up a new engine; null (and the engine destroyed) when that fails.
template <typename Engine>
Engine* new_initialised_engine() {
    auto* engine = new Engine;
    if (engine->init() == 0) return engine;
    delete engine;
    return nullptr;
}

}  // namespace keltan
