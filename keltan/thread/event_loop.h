#pragma once

#include "keltan/common/object.h"

namespace keltan {

// Drives a loop that waits for something and then handles it, as a keltan
// thread. The loop owns no descriptors: its two callbacks do the waiting and
// the handling.
class EventLoop : public Object {
public:
    // Runs the loop on the calling thread until it ends.
    virtual void run() = 0;
    // Starts the loop on a new thread of this vCPU unless it runs already.
    virtual void async_run() = 0;
    // Ends the loop (interrupting its wait with EINTR) and waits until it has
    // ended. Deleting a loop stops it the same way.
    virtual void stop() = 0;
};

// Blocks until there is something to handle: above 0 = handle it, 0 = wait
// again, below 0 = end the loop.
using EventLoopWait = Delegate<int, EventLoop*>;
// Handles what the wait reported.
using EventLoopHandler = Delegate<int, EventLoop*>;

// A stopped loop; `wait` is required (null and EINVAL without it), `handler`
// may be empty.
EventLoop* new_event_loop(EventLoopWait wait, EventLoopHandler handler);

}  // namespace keltan
