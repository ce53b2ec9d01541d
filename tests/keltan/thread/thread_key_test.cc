/*
 * Checks keltan's thread-specific values: one table of keys for all threads, and one value per key
 * and thread. Calls report errors through their return value, not errno. Keys get the lowest free
 * index, which lets tests aim for a certain index by creating keys until it is reached; this works
 * only if earlier tests have returned theirs. The later tests count destructor calls when a thread
 * ends or drops its values early.
 */
#include "keltan/thread/thread_key.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using testing::join;
using testing::spawn;

using ThreadKeyTest = testing::VcpuTest;

// Keys created by a test and deleted when it ends, so that every test sees
// the whole table.
class Keys {
public:
    explicit Keys(void (*destructor)(void*) = nullptr) : destructor_(destructor) {}
    ~Keys() {
        // A test may have deleted one of its keys already; the second attempt is refused with
        // EINVAL, which is ignored here.
        for (thread_key_t k : keys_) thread_key_delete(k);
    }
    thread_key_t create() {
        // If creation fails, the key stays out of range: deleting it is refused, and the loop in
        // create_up_to() ends.
        thread_key_t k = THREAD_KEYS_MAX;
        EXPECT_EQ(0, thread_key_create(&k, destructor_));
        keys_.push_back(k);
        return k;
    }
    // Creates keys until the one with the given index is in use.
    thread_key_t create_up_to(thread_key_t index) {
        thread_key_t k;
        // Every key passed on the way is kept in use, because freeing it would let the next call
        // return the same low index again.
        do k = create();
        while (k < index && !::testing::Test::HasFailure());
        return k;
    }

private:
    void (*destructor_)(void*);
    std::vector<thread_key_t> keys_;
};

int destroyed_values = 0;
void count_destruction(void*) {
    ++destroyed_values;
}

TEST_F(ThreadKeyTest, ValuesAreLocalToEachThread) {
    Keys keys;
    const thread_key_t low = keys.create();
    const thread_key_t high = keys.create_up_to(100);
    int a = 1, b = 2;
    ASSERT_EQ(0, thread_setspecific(low, &a));
    ASSERT_EQ(0, thread_setspecific(high, &b));
    EXPECT_EQ(&a, thread_getspecific(low));
    EXPECT_EQ(&b, thread_getspecific(high));
    auto other = [&] {
        EXPECT_EQ(nullptr, thread_getspecific(low));
        EXPECT_EQ(nullptr, thread_getspecific(high));
        EXPECT_EQ(0, thread_setspecific(low, &b));
        EXPECT_EQ(&b, thread_getspecific(low));
    };
    // The other thread ran on the same keys and stored &b under low, yet this thread must still
    // see its own value.
    join(spawn(other));
    EXPECT_EQ(&a, thread_getspecific(low));
}

TEST_F(ThreadKeyTest, DeletedKeyHidesItsValuesAlsoFromAKeyReusingTheIndex) {
    thread_key_t k;
    ASSERT_EQ(0, thread_key_create(&k, nullptr));
    int v = 1;
    ASSERT_EQ(0, thread_setspecific(k, &v));
    ASSERT_EQ(0, thread_key_delete(k));
    EXPECT_EQ(nullptr, thread_getspecific(k));
    EXPECT_EQ(EINVAL, thread_key_delete(k));
    EXPECT_EQ(EINVAL, thread_setspecific(k, &v));

    thread_key_t again;
    ASSERT_EQ(0, thread_key_create(&again, nullptr));
    EXPECT_EQ(k, again);  // the lowest free index
    // &v was stored under this very index and never overwritten, so nullptr shows that deleting
    // the key cut it off from the value.
    EXPECT_EQ(nullptr, thread_getspecific(again));
    EXPECT_EQ(0, thread_key_delete(again));
}

TEST_F(ThreadKeyTest, FullTableAndKeysOutOfRange) {
    Keys keys;
    // Takes every index up to the last, so the next creation finds no free one.
    keys.create_up_to(THREAD_KEYS_MAX - 1);
    thread_key_t k;
    EXPECT_EQ(EAGAIN, thread_key_create(&k, nullptr));
    int v;
    // THREAD_KEYS_MAX is the first index out of range. Reading it gives nullptr, because the
    // getter has no way to report an error.
    EXPECT_EQ(EINVAL, thread_setspecific(THREAD_KEYS_MAX, &v));
    EXPECT_EQ(EINVAL, thread_key_delete(THREAD_KEYS_MAX));
    EXPECT_EQ(nullptr, thread_getspecific(THREAD_KEYS_MAX));
}

TEST_F(ThreadKeyTest, StoringNullInAKeyWithoutItsBlockSucceeds) {
    Keys keys;
    const thread_key_t k = keys.create_up_to(40);
    // Exactly 40 comes out only if the table was empty at the start. The new thread below has
    // stored nothing yet, so it has no space for this key, and storing null there must still
    // succeed.
    ASSERT_EQ(40u, k);
    auto body = [&] {
        EXPECT_EQ(0, thread_setspecific(k, nullptr));
        EXPECT_EQ(nullptr, thread_getspecific(k));
    };
    join(spawn(body));
}

TEST_F(ThreadKeyTest, DestructorsRunWhenTheThreadEnds) {
    Keys keys(&count_destruction);
    const thread_key_t low = keys.create();
    const thread_key_t high = keys.create_up_to(70);
    const thread_key_t deleted = keys.create();
    // The counter is shared with other tests, so each one starts it afresh.
    destroyed_values = 0;
    int v;
    auto body = [&] {
        EXPECT_EQ(0, thread_setspecific(low, &v));
        EXPECT_EQ(0, thread_setspecific(high, &v));
        EXPECT_EQ(0, thread_setspecific(deleted, &v));
        EXPECT_EQ(0, thread_key_delete(deleted));  // its value must not reach the destructor
    };
    join(spawn(body));
    // Three values were stored, but one key was deleted before the thread ended, which leaves two
    // calls.
    EXPECT_EQ(2, destroyed_values);
}

// A destructor that stores a value again, as long as `budget` allows.
thread_key_t resurrecting_key;
int resurrections_left;
int resurrecting_calls;
void resurrect(void* value) {
    ++resurrecting_calls;
    // Storing the value again from inside the destructor leaves the ending thread with something
    // to destroy, which calls for another pass.
    if (resurrections_left-- > 0) thread_setspecific(resurrecting_key, value);
}

TEST_F(ThreadKeyTest, DestructorStoringAValueCausesAnotherPassUpToFour) {
    Keys keys(&resurrect);
    resurrecting_key = keys.create();
    int v;
    // With 2 resurrections the first two calls store the value again and the third does not, so
    // there are 3 calls. With 10 the limit of four passes ends it, although the value was stored
    // once more.
    for (const auto& [resurrections, calls] : {std::pair{0, 1}, {2, 3}, {10, 4}}) {
        resurrections_left = resurrections;
        resurrecting_calls = 0;
        auto body = [&] { thread_setspecific(resurrecting_key, &v); };
        join(spawn(body));
        EXPECT_EQ(calls, resurrecting_calls) << resurrections << " resurrections";
    }
}

TEST_F(ThreadKeyTest, DeallocateTlsOfTheCallerRunsDestructorsOnce) {
    Keys keys(&count_destruction);
    const thread_key_t k = keys.create();
    destroyed_values = 0;
    int v;
    ASSERT_EQ(0, thread_setspecific(k, &v));
    // Cleans up the calling thread while it goes on running. The value is gone afterwards, so the
    // second call finds nothing to destroy.
    deallocate_tls();
    EXPECT_EQ(1, destroyed_values);
    EXPECT_EQ(nullptr, thread_getspecific(k));
    deallocate_tls();  // nothing left
    EXPECT_EQ(1, destroyed_values);
}

}  // namespace
}  // namespace keltan
