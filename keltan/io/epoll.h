#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "keltan/io/event_engine.h"
#include "keltan/thread/reset_handle.h"

namespace keltan {

// What one descriptor has registered: its kinds (plus ONE_SHOT) and, per
// kind, the data to hand back when that kind becomes ready.
struct InFlightEvent {
    uint32_t interests = 0;
    void* reader_data = nullptr;
    void* writer_data = nullptr;
    void* error_data = nullptr;
};

// Both engine interfaces over one epoll instance. The kernel registration of
// a descriptor carries the descriptor number, which indexes a flat table of
// combined interests; an eventfd cuts a blocked wait short.
class EventEngineEPoll final : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    EventEngineEPoll() = default;
    ~EventEngineEPoll() override;

    // Creates the epoll instance and the eventfd; 0 or -1 (logged).
    int init();

    int wait_for_fd(int fd, uint32_t interests, Timeout timeout) override;
    ssize_t wait_and_fire_events(uint64_t timeout) override;
    int cancel_wait() override;
    int reset() override;
    int add_interest(Event e) override;
    int rm_interest(Event e) override;
    ssize_t wait_for_events(void** data, size_t count, Timeout timeout) override;

private:
    static constexpr int MAX_EVENTS = 16;

    void close_fds();
    int ctl(int op, int fd, uint32_t events);
    // Fetches a batch when none is pending; the number of pending events.
    int fetch(int timeout_ms);
    // The entry of a ready event with the kinds it satisfies, or null when
    // the event is the cancel eventfd or has no entry.
    InFlightEvent* ready_entry(const epoll_event& ev, uint32_t* kinds);
    void clear_fired_one_shot(int fd, const InFlightEvent& entry, uint32_t fired);

    int evfd_ = -1;
    int epfd_ = -1;
    std::vector<InFlightEvent> inflight_;
    epoll_event events_[MAX_EVENTS];
    uint16_t pending_ = 0;
};

MasterEventEngine* new_epoll_master_engine();
CascadingEventEngine* new_epoll_cascading_engine();

}  // namespace keltan
