/*
 * Hands out pooled objects from a stack, so the one stored last is reused first, and calls the
 * delegates to build or destroy objects when the stack is empty or full. out_ counts the objects
 * in callers' hands, and the destructor waits for it to reach zero. low_water_ holds the smallest
 * idle count since the last scan, from which do_scale works out how many to drop.
 */
#include "keltan/common/identity_pool.h"

#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/common/pool_scale_controller.h"
#include "keltan/thread/condition_variable.h"

namespace {
constexpr uint64_t DESTRUCTION_WARN_US = 10'000'000;
}

IdentityPoolBase::IdentityPoolBase(uint32_t capacity, Constructor ctor, Destructor dtor)
    : capacity_(capacity), ctor_(ctor), dtor_(dtor), slots_(new void*[capacity]) {}

IdentityPoolBase::~IdentityPoolBase() {
    if (autoscale_) disable_autoscale();
    bool warned = false;
    keltan::locker<keltan::spinlock> guard(lock_);
    while (out_ > 0) {
        if (keltan::condition_wait(&returns_, &lock_, DESTRUCTION_WARN_US) < 0 && errno == ETIMEDOUT &&
            out_ > 0) {
            LOG_WARN("IdentityPool is still in use! Waiting for destruction.");
            warned = true;
        }
    }
    const uint32_t idle = top_;
    top_ = 0;
    guard.unlock();
    for (uint32_t i = 0; i < idle; ++i) dtor_(slots_[i]);
    if (warned) LOG_WARN("IdentityPool destructed");
}

void* IdentityPoolBase::get() {
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        // Counted before the constructor runs, so the pool's destructor also waits for an object
        // still being built; a null result takes the count back.
        ++out_;
        if (top_ > 0) {
            void* obj = slots_[--top_];
            if (top_ < low_water_) low_water_ = top_;
            return obj;
        }
    }
    void* obj = nullptr;
    if (ctor_) ctor_(&obj);
    if (!obj) put_back_count();
    return obj;
}

void IdentityPoolBase::put_back_count() {
    keltan::locker<keltan::spinlock> guard(lock_);
    --out_;
    if (!returns_.empty()) returns_.resume_all();
}

void IdentityPoolBase::put(void* obj) {
    if (!obj) return;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        if (top_ < capacity_) {
            slots_[top_++] = obj;
            obj = nullptr;
        }
    }
    if (obj) dtor_(obj);
    // Counted back only after dtor_ has returned, so the pool's destructor cannot finish while
    // dtor_ is running.
    put_back_count();
}

int IdentityPoolBase::enable_autoscale() {
    if (autoscale_) return -1;
    ScalePoolController::of_this_thread()->add(this);
    autoscale_ = true;
    return 0;
}

int IdentityPoolBase::disable_autoscale() {
    if (!autoscale_) return -1;
    ScalePoolController::remove(this);
    autoscale_ = false;
    return 0;
}

void IdentityPoolBase::do_scale() {
    keltan::locker<keltan::spinlock> guard(lock_);
    // With 8 idle objects and a low mark of 5, 3 go. top_ is tested on each turn because get may
    // empty the stack while the lock is dropped for dtor_.
    for (uint32_t n = (low_water_ + 1) / 2; n > 0 && top_ > 0; --n) {
        void* obj = slots_[--top_];
        guard.unlock();
        dtor_(obj);
        guard.lock();
    }
    low_water_ = top_;
}
