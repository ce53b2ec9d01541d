/*
 * Tests a pool that keeps returned objects for reuse up to a fixed capacity, shrinks when they sit
 * idle, and waits at destruction for those still handed out. Construction and destruction go
 * through callbacks that count, so a test can see whether an object was reused, built anew or
 * destroyed. Objects taken must be given back before the pool ends, or its destructor keeps
 * waiting.
 */
#include "keltan/common/identity_pool.h"

#include <gtest/gtest.h>

#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace {

using PoolTest = keltan::testing::VcpuTest;

// Counts the objects its pool builds and destroys.
struct Counter {
    int built = 0;
    int destroyed = 0;

    // The pool passes back the pointer stored in ctor() as self; the new object goes out through
    // the second parameter and 0 means success.
    static int build(void* self, void** out) {
        ++static_cast<Counter*>(self)->built;
        *out = new int(0);
        return 0;
    }
    static int destroy(void* self, void* obj) {
        ++static_cast<Counter*>(self)->destroyed;
        delete static_cast<int*>(obj);
        return 0;
    }
    // Holds a plain pointer to this counter, so the counter has to outlive the pool.
    IdentityPoolBase::Constructor ctor() { return {this, &build}; }
    IdentityPoolBase::Destructor dtor() { return {this, &destroy}; }
};

TEST_F(PoolTest, KeepsUpToItsCapacityAndHandsOutTheLastReturnedFirst) {
    Counter counter;
    {
        IdentityPoolBase pool(2, counter.ctor(), counter.dtor());
        void* objs[3] = {pool.get(), pool.get(), pool.get()};
        EXPECT_EQ(3, counter.built);
        // The first two fill the slots and the third is destroyed at once, leaving objs[1] as the
        // latest one kept.
        for (void* o : objs) pool.put(o);
        EXPECT_EQ(1, counter.destroyed);  // the third found no free slot
        EXPECT_EQ(2u, pool.idle_count());
        EXPECT_EQ(objs[1], pool.get());
        EXPECT_EQ(objs[0], pool.get());
        EXPECT_EQ(3, counter.built);
        pool.put(objs[0]);
        pool.put(objs[1]);
        pool.put(nullptr);  // ignored
    }
    // One was destroyed on return and two by the pool's destructor.
    EXPECT_EQ(3, counter.destroyed);
}

TEST_F(PoolTest, WithoutAConstructorGetReturnsNull) {
    IdentityPoolBase pool(2, {}, {});
    EXPECT_EQ(nullptr, pool.get());
}  // nothing counted out, so destruction does not wait

TEST_F(PoolTest, TypedPoolBuildsAndDeletesItsType) {
    IdentityPoolBaseT<std::string> pool(1);
    std::string* s = pool.get();
    ASSERT_NE(nullptr, s);
    s->assign("kept");
    pool.put(s);
    // The pool hands back the same string with its contents kept: returning an object does not
    // reset it, so users must.
    EXPECT_EQ("kept", *pool.get());
    // The get above took the object out again; without this return the destructor would wait.
    pool.put(s);
}

TEST_F(PoolTest, ScalingHalvesTheIdleSurplusThatNobodyTook) {
    Counter counter;
    IdentityPoolBase pool(8, counter.ctor(), counter.dtor());
    void* objs[8];
    for (void*& o : objs) o = pool.get();
    for (void* o : objs) pool.put(o);
    pool.do_scale();  // records 8 as the fewest idle
    // Each scan removes half of the unused objects, rounded up, so the count goes 8, 4, 2, 1, 0
    // and the last one is not left behind.
    for (uint32_t expected : {4u, 2u, 1u, 0u}) {
        pool.do_scale();
        EXPECT_EQ(expected, pool.idle_count());
    }
    EXPECT_EQ(8, counter.destroyed);
}

TEST_F(PoolTest, ScalingSparesObjectsInUse) {
    Counter counter;
    IdentityPoolBase pool(8, counter.ctor(), counter.dtor());
    void* objs[4];
    for (void*& o : objs) o = pool.get();
    for (void* o : objs) pool.put(o);
    pool.do_scale();
    // All four are taken and given back between two scans.
    for (void*& o : objs) o = pool.get();
    // Taking all four brought the idle count down to 0 since the last scan, so there is no surplus
    // to remove.
    for (void* o : objs) pool.put(o);
    pool.do_scale();
    EXPECT_EQ(4u, pool.idle_count());
}

TEST_F(PoolTest, AutoscaleTimerShrinksIdleObjects) {
    Counter counter;
    IdentityPoolBase pool(4, counter.ctor(), counter.dtor());
    // Stopping a timer that is not running fails, as does starting it twice.
    EXPECT_EQ(-1, pool.disable_autoscale());
    ASSERT_EQ(0, pool.enable_autoscale());
    EXPECT_EQ(-1, pool.enable_autoscale());
    void* objs[4];
    for (void*& o : objs) o = pool.get();
    for (void* o : objs) pool.put(o);
    // Only the timer can destroy something here: all four objects fit in the pool and no scan is
    // called by hand.
    keltan::testing::sleep_until([&] { return counter.destroyed > 0; });
    EXPECT_EQ(0, pool.disable_autoscale());
}

TEST_F(PoolTest, DestructionWaitsForObjectsHandedOut) {
    Counter counter;
    void* out;
    bool returned = false;
    auto pool = std::make_unique<IdentityPoolBase>(1, counter.ctor(), counter.dtor());
    out = pool->get();
    // reset() clears the unique_ptr before it runs the destructor, so the other thread needs its
    // own pointer to the pool.
    IdentityPoolBase* raw = pool.get();
    auto returner = [&] {
        keltan::thread_usleep(keltan::Timeout(2000));
        // Set before the put, because the put is what lets the destructor finish and the check
        // below run.
        returned = true;
        raw->put(out);
    };
    keltan::thread* th = keltan::testing::spawn(returner);
    pool.reset();
    EXPECT_TRUE(returned);
    EXPECT_EQ(1, counter.destroyed);
    // The lambda refers to locals of this test, so the thread has to end before they do.
    keltan::testing::join(th);
}

}  // namespace
