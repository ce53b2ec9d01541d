#include "keltan/common/object_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "keltan/thread/thread.h"
#include "tests/keltan/common/object_cache_test_util.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan::testing {
namespace {

constexpr uint64_t HOUR_US = 3'600'000'000;

class ObjectCacheTest : public VcpuTest {
protected:
    // A constructor for the typed cache that counts its calls.
    auto builder() {
        return [this] {
            ++ctor_calls;
            return new Counted(&counts);
        };
    }
    // Runs the ready threads until each has blocked or ended.
    static void let_others_run() {
        for (int i = 0; i < 200; ++i) thread_yield();
    }

    Counts counts;
    int ctor_calls = 0;
};

TEST_F(ObjectCacheTest, AcquirersOfAKeyShareOneObjectThatOutlivesItsHolders) {
    CountedCache cache(HOUR_US, HOUR_US);
    auto build = builder();
    Counted* a = cache.acquire(1, build);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, cache.acquire(1, build));
    EXPECT_NE(a, cache.acquire(2, build));
    EXPECT_EQ(2, ctor_calls);
    cache.release(1);
    cache.release(1);
    cache.release(2);
    // Released, but within its lifespan: found again, not rebuilt.
    EXPECT_EQ(a, cache.acquire(1, build));
    cache.release(1);
    EXPECT_EQ(2, ctor_calls);
    EXPECT_EQ(2, counts.alive);
    EXPECT_EQ(nullptr, cache.release(3));  // absent keys are ignored
}

TEST_F(ObjectCacheTest, SweepDeletesReleasedItemsButNeverHeldOnes) {
    CountedCache cache(1000, 1000);
    auto build = builder();
    Counted* held = cache.acquire(1, build);
    cache.acquire(2, build);
    cache.release(2);
    sleep_until([&] { return counts.alive < 2; });
    ASSERT_EQ(1, counts.alive);
    EXPECT_EQ(1, held->serial);  // the held one is the survivor
    thread_usleep(5000);         // several lifespans and sweeps later
    EXPECT_EQ(held, cache.acquire(1, build));
    EXPECT_EQ(2, ctor_calls);
    cache.release(1);
    cache.release(1);
    sleep_until([&] { return counts.alive < 1; });
    EXPECT_EQ(0, counts.alive);
}

TEST_F(ObjectCacheTest, DestroyingTheCacheDeletesItsObjects) {
    auto cache = std::make_unique<CountedCache>(HOUR_US, HOUR_US);
    auto build = builder();
    cache->acquire(1, build);
    cache->acquire(2, build);
    cache->release(2);
    cache->release(1);
    cache.reset();
    EXPECT_EQ(0, counts.alive);
}

TEST_F(ObjectCacheTest, WithoutAConstructorNothingIsBuilt) {
    ObjectCacheBase cache(HOUR_US, HOUR_US);
    EXPECT_EQ(nullptr, cache.ref_acquire(CountedCache::Item(1), {}, 0));
}

// One failing build while a second acquirer of the key waits for it: the
// waiter takes the failure without building when it comes within the
// cool-down; once nobody holds the key, the failure is forgotten.
TEST_F(ObjectCacheTest, WaitersOfAFailedBuildHonourTheCooldown) {
    struct Case {
        uint64_t cooldown;
        int calls_after_both;
    } cases[] = {{HOUR_US, 1}, {0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cooldown);
        CountedCache cache(HOUR_US, HOUR_US);
        int calls = 0;
        auto fail_slowly = [&]() -> Counted* {
            ++calls;
            let_others_run();  // the other acquirer queues for the build meanwhile
            errno = EHOSTDOWN;
            return nullptr;
        };
        Counted* got[2] = {};
        int errors[2] = {};
        auto acquirer = [&](int i) {
            return [&, i] {
                got[i] = cache.acquire(7, fail_slowly, c.cooldown);
                errors[i] = errno;
            };
        };
        auto first = acquirer(0), second = acquirer(1);
        thread* t1 = spawn(first);
        thread* t2 = spawn(second);
        join(t1);
        join(t2);
        EXPECT_EQ(nullptr, got[0]);
        EXPECT_EQ(nullptr, got[1]);
        EXPECT_EQ(EHOSTDOWN, errors[0]);
        EXPECT_EQ(c.calls_after_both, calls);
        EXPECT_EQ(nullptr, cache.acquire(7, fail_slowly, c.cooldown));
        EXPECT_EQ(c.calls_after_both + 1, calls);
    }
}

TEST_F(ObjectCacheTest, RecycleWaitsForTheOtherHoldersAndLaterAcquirersGetAFreshObject) {
    CountedCache cache(HOUR_US, HOUR_US);
    auto build = builder();
    Counted* old = cache.acquire(1, build);
    cache.acquire(1, build);
    cache.acquire(1, build);  // the recycler's own hold
    bool recycled = false;
    Counted* fresh = nullptr;
    auto recycler = [&] {
        EXPECT_EQ(nullptr, cache.release(1, true));
        recycled = true;
    };
    auto acquirer = [&] { fresh = cache.acquire(1, build); };
    thread* r = spawn(recycler);
    let_others_run();
    thread* a = spawn(acquirer);
    let_others_run();
    EXPECT_FALSE(recycled);
    EXPECT_EQ(nullptr, fresh);
    cache.release(1);
    let_others_run();
    EXPECT_FALSE(recycled);
    EXPECT_EQ(1, old->serial);  // still alive for the last holder
    cache.release(1);
    join(r);
    join(a);
    EXPECT_TRUE(recycled);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(2, fresh->serial);
    EXPECT_EQ(1, counts.alive);  // the old object went with its item
    cache.release(1);
}

TEST_F(ObjectCacheTest, RecycleWithoutDestroyHandsTheObjectOver) {
    CountedCache cache(HOUR_US, HOUR_US);
    auto build = builder();
    Counted* obj = cache.acquire(1, build);
    std::unique_ptr<Counted> taken(cache.release(1, true, false));
    EXPECT_EQ(obj, taken.get());
    EXPECT_EQ(1, counts.alive);
    Counted* fresh = cache.acquire(1, build);
    EXPECT_EQ(2, fresh->serial);
    cache.release(1);
}

TEST_F(ObjectCacheTest, BorrowReleasesWithItsFlags) {
    CountedCache cache(HOUR_US, HOUR_US);
    auto build = builder();
    Counted* first;
    {
        auto b = cache.borrow(1, build);
        ASSERT_TRUE(b);
        first = b.get();
    }
    {
        auto b = cache.borrow(1, build);
        EXPECT_EQ(first, b.get());  // a plain drop keeps the item cached
        b.recycle();
    }
    EXPECT_EQ(0, counts.alive);
    std::unique_ptr<Counted> kept;
    {
        auto b = cache.borrow(1, build);
        EXPECT_EQ(2, b->serial);
        kept.reset(b.get());
        b.recycle();
        b.keep();
    }
    EXPECT_EQ(1, counts.alive);  // the holder took it over
    auto failed = cache.borrow(2, [] { return static_cast<Counted*>(nullptr); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(nullptr, failed.get());
}

// The recycler's wait for the other holder ends with its thread's shutdown:
// the item stays for that holder, and its release removes it.
TEST_F(ObjectCacheTest, RecycleCutShortByShutdownLeavesTheRemovalToTheLastHolder) {
    CountedCache cache(HOUR_US, HOUR_US);
    auto build = builder();
    Counted* obj = cache.acquire(1, build);
    cache.acquire(1, build);  // the recycler's hold
    Counted* result = obj;
    int error = 0;
    auto recycler = [&] {
        result = cache.release(1, true);
        error = errno;
    };
    thread* r = spawn(recycler);
    let_others_run();
    thread_shutdown(r);
    join(r);
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(EPERM, error);
    EXPECT_EQ(1, counts.alive);
    EXPECT_EQ(1, obj->serial);  // still usable by its holder

    Counted* fresh = nullptr;
    auto acquirer = [&] { fresh = cache.acquire(1, build); };
    thread* a = spawn(acquirer);
    let_others_run();
    EXPECT_EQ(nullptr, fresh);  // waits for the pending removal
    cache.release(1);
    join(a);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(2, fresh->serial);
    EXPECT_EQ(1, counts.alive);
    cache.release(1);
}

}  // namespace
}  // namespace keltan::testing
