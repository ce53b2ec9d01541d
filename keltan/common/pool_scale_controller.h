#pragma once
// The per-OS-thread timer that shrinks the idle surplus of autoscaled
// identity pools once a second.

#include <memory>

#include "keltan/common/identity_pool.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/timer.h"

class ScalePoolController {
public:
    // This OS thread's controller, created on first use.
    static ScalePoolController* of_this_thread();
    // Takes the pool out of its controller's ring; the controller of this OS
    // thread ends (its timer thread joined) when its ring runs empty.
    static void remove(IdentityPoolBase* pool);

    void add(IdentityPoolBase* pool);

private:
    ScalePoolController();
    uint64_t scan_pool_scale();

    keltan::mutex mutex_;
    PoolRingLink ring_;  // the head of the ring of autoscaled pools
    keltan::Timer timer_;
};
