#pragma once

#include <cstdint>

#include "keltan/common/object.h"
#include "keltan/thread/waitq.h"

namespace keltan {

// Calls a callback on a thread of its own every interval. The callback
// returns the next interval in microseconds, 0 for the default one.
// Interrupting the timer thread with EAGAIN restarts the wait with
// `reset_timeout` without a callback; ECANCELED ends it.
class Timer {
public:
    using callback = Delegate<uint64_t>;

    Timer(uint64_t default_timeout, callback cb, bool repeating = true);
    // Ends the timer thread (after a running callback) and joins it.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    thread* th = nullptr;
    callback cb;
    uint64_t default_timeout;
    uint64_t reset_timeout;
    bool repeating;
    bool waiting = false;
    waitq cycle_waitq;  // threads waiting for the timer to begin its next wait

private:
    static void* _stub(void* timer);
    void stub();
};

}  // namespace keltan
