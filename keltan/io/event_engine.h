#pragma once
// The event-engine interfaces. A vCPU's master engine puts threads to sleep on
// one descriptor each and is where the idle thread blocks the OS thread; a
// cascading engine multiplexes many descriptors with caller-chosen data.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "keltan/thread/timeout.h"

namespace keltan {

// Interest bits.
inline constexpr uint32_t EVENT_READ = 1;  // also on hang-up, error and peer shutdown of writing
inline constexpr uint32_t EVENT_WRITE = 2;
inline constexpr uint32_t EVENT_ERROR = 4;
inline constexpr uint32_t ONE_SHOT = 0x8000;  // fires once, then is dropped

class MasterEventEngine {
public:
    virtual ~MasterEventEngine() = default;

    // Sleeps the calling thread until `fd` is ready for the one kind asked:
    // 0 ready; -1 with ETIMEDOUT, the interrupter's errno, or EINVAL.
    // Interests 0 drops every interest registered for `fd`.
    virtual int wait_for_fd(int fd, uint32_t interests, Timeout timeout) = 0;
    // Blocks the OS thread until an event, a cancel_wait or `timeout_us`
    // passes, and wakes the threads whose descriptors became ready; returns
    // how many it woke. Called only by the vCPU's idle thread.
    virtual ssize_t wait_and_fire_events(uint64_t timeout_us) = 0;
    // From any OS thread: makes a blocked or the next wait_and_fire_events
    // return at once. 0, or -1 and errno.
    virtual int cancel_wait() = 0;
};

class CascadingEventEngine {
public:
    virtual ~CascadingEventEngine() = default;

    struct Event {
        int fd;
        uint32_t interests;
        void* data;
    };
    // 0, or -1 and errno.
    virtual int add_interest(Event e) = 0;
    // Removes the kinds named in e.interests; e.data is not used.
    virtual int rm_interest(Event e) = 0;
    // Sleeps until a registered descriptor is ready and stores the data of the
    // ready interests; their number, 0 on timeout, -1 and errno on failure.
    virtual ssize_t wait_for_events(void** data, size_t count, Timeout timeout) = 0;
};

}  // namespace keltan
