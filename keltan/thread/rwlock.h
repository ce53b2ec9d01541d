#pragma once

#include <cstdint>

#include "keltan/thread/condition_variable.h"
#include "keltan/thread/mutex.h"

namespace keltan {

// A reader/writer lock in which a new locker queues behind any waiter, even
// when it could take the lock at once, so writers are not starved.
class rwlock {
public:
    static constexpr int RLOCK = 4096;
    static constexpr int WLOCK = 8192;

    // 0 when held; -1 with EINVAL (bad mode), ETIMEDOUT or the interrupt's errno.
    int lock(int mode, Timeout timeout = {});
    int unlock();

    int64_t state = 0;  // readers when positive, -1 while a writer holds it
    condition_variable cvar;
    mutex mtx;
};

}  // namespace keltan
