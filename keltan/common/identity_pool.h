#pragma once
// A bounded stack of idle, interchangeable objects that are handed out and
// given back, created and destroyed through delegates, so that costly objects
// (runtime threads above all) are reused instead of rebuilt. With autoscaling
// on, idle objects that nobody took since the last scan are halved each
// second.

#include <cstdint>
#include <memory>

#include "keltan/common/object.h"
#include "keltan/common/ring_link.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/waitq.h"

// A pool's place in its OS thread's ring of autoscaled pools; a pool outside
// the ring links to itself.
using PoolRingLink = RingLink;

class IdentityPoolBase : public PoolRingLink {
public:
    // Creates one object and stores it through the pointer; 0 or -1.
    using Constructor = Delegate<int, void**>;
    // Destroys one object.
    using Destructor = Delegate<int, void*>;

    IdentityPoolBase(uint32_t capacity, Constructor ctor, Destructor dtor);
    // Waits until every object handed out has come back (it must run on a
    // keltan thread while any is out), then destroys the idle ones.
    ~IdentityPoolBase();
    IdentityPoolBase(const IdentityPoolBase&) = delete;
    IdentityPoolBase& operator=(const IdentityPoolBase&) = delete;

    // The last object given back, or a new one; null when there is no
    // constructor or it failed.
    void* get();
    // Keeps the object when a slot is free, else destroys it; null is ignored.
    void put(void* obj);

    // Joins this OS thread's scaling scans: 0, or -1 when already on.
    int enable_autoscale();
    // 0, or -1 when autoscaling is off.
    int disable_autoscale();
    // Destroys half (rounded up) of the fewest idle objects seen since the
    // previous scan.
    void do_scale();

    uint32_t idle_count() const { return top_; }

private:
    // One object less is out; wakes a destructor waiting for it.
    void put_back_count();

    const uint32_t capacity_;
    uint32_t top_ = 0;
    int32_t out_ = 0;
    uint32_t low_water_ = 0;
    keltan::spinlock lock_;
    keltan::waitq returns_;  // where the destructor waits for objects to come back
    Constructor ctor_;
    Destructor dtor_;
    bool autoscale_ = false;
    std::unique_ptr<void*[]> slots_;
};

// The pool typed for objects of T.
template <typename T>
class IdentityPoolBaseT : public IdentityPoolBase {
public:
    IdentityPoolBaseT(uint32_t capacity, Constructor ctor, Destructor dtor)
        : IdentityPoolBase(capacity, ctor, dtor) {}
    explicit IdentityPoolBaseT(uint32_t capacity)
        : IdentityPoolBase(capacity, {nullptr, &default_constructor}, {nullptr, &default_destructor}) {}

    T* get() { return static_cast<T*>(IdentityPoolBase::get()); }
    void put(T* obj) { IdentityPoolBase::put(obj); }

    static int default_constructor(void*, void** out) {
        *out = new T();
        return 0;
    }
    static int default_destructor(void*, void* obj) {
        delete static_cast<T*>(obj);
        return 0;
    }
};
