#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "keltan/io/event_engine.h"
#include "keltan/thread/reset_handle.h"

namespace keltan {

// Both engine interfaces over one epoll instance per kind of interest, so
// that the reader and the writer of a descriptor register and fire without
// touching each other and one wait may ask for several kinds. A main
// instance watches the three per-kind instances and the cancel eventfd.
class EventEngineEPollNG final : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    // One epoll instance with the batch last fetched from it.
    struct Poller {
        static constexpr int MAX_EVENTS = 16;

        epoll_event events[MAX_EVENTS];
        int epfd = -1;
        int pending = 0;

        int init();
        void fini();
        int ctl(int op, int fd, uint32_t events, void* data);
        // Appends what is ready to the pending batch.
        void fetch(int timeout_ms);
        // Takes the data of the most recent pending event; false when none.
        bool pop(uint64_t* data);
    };

    EventEngineEPollNG() = default;
    ~EventEngineEPollNG() override;

    // Creates the pollers and the eventfd; 0 or -1 (logged).
    int init();

    int wait_for_fd(int fd, uint32_t interests, Timeout timeout) override;
    ssize_t wait_and_fire_events(uint64_t timeout) override;
    int cancel_wait() override;
    int reset() override;
    int add_interest(Event e) override;
    int rm_interest(Event e) override;
    ssize_t wait_for_events(void** data, size_t count, Timeout timeout) override;

private:
    // Indexes of the pollers; also their data in the main poller, where the
    // cancel eventfd follows them.
    enum : int { MAIN_POLLER = 0, READ_POLLER = 1, WRITE_POLLER = 2, ERROR_POLLER = 3, CANCEL_DATA = 4 };

    void fini();
    void close_fds();
    bool any_pending() const;
    // Reaps the main poller into the per-kind batches.
    void fetch(int timeout_ms);
    ssize_t fire();

    Poller pollers_[4];
    int evfd_ = -1;
};

MasterEventEngine* new_epoll_ng_master_engine();
CascadingEventEngine* new_epoll_ng_cascading_engine();

}  // namespace keltan
