/*
 * Tests a container whose items are looked up by key and deleted once their lifespan has passed
 * without a refresh. A test item bumps a counter when built and lowers it when destroyed, so the
 * tests can tell from one number which copies exist and when the container lets go of them.
 */
#include "keltan/common/expire_container.h"

#include <gtest/gtest.h>

#include <string>

#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace {

using ExpireContainerTest = keltan::testing::VcpuTest;

// Long enough that nothing expires during a test that is not about expiry.
constexpr uint64_t HOUR_US = 3'600'000'000;

// A string-keyed item that counts the live items of its kind.
class CountedItem : public ExpireContainerBase::KeyedItem<ExpireContainerBase::Item, std::string> {
public:
    CountedItem(const std::string& key, int* alive) : KeyedItem(key), alive_(alive) { ++*alive_; }
    ~CountedItem() override { --*alive_; }
    // Lets the container make its own heap copy from a key that may be a temporary; the copy
    // shares the same counter.
    Item* construct() const override { return new CountedItem(key(), alive_); }

private:
    // Not owned. It must outlive the container, so each test declares its counter first.
    int* alive_;
};

TEST_F(ExpireContainerTest, KeepAliveInsertsOnlyWhenAsked) {
    int alive = 0;
    ExpireContainerBase c(HOUR_US, HOUR_US);
    const CountedItem key("a", &alive);
    EXPECT_FALSE(c.keep_alive(key, false));
    EXPECT_EQ(nullptr, c.find(key));
    EXPECT_EQ(1, alive);  // nothing but the key itself

    EXPECT_TRUE(c.keep_alive(key, true));
    ExpireContainerBase::Item* stored = c.find(key);
    ASSERT_NE(nullptr, stored);
    EXPECT_NE(&key, stored);  // a copy is stored
    EXPECT_TRUE(c.keep_alive(key, false));
    EXPECT_EQ(stored, c.find(key));
    // The caller's key and the stored copy; the second keep_alive added nothing.
    EXPECT_EQ(2, alive);
}

TEST_F(ExpireContainerTest, InsertKeepsTheFirstItemOfAKey) {
    int alive = 0;
    ExpireContainerBase c(HOUR_US, HOUR_US);
    auto* first = new CountedItem("a", &alive);
    // insert stores the given pointer itself, so the item must come from the heap and belongs to
    // the container from here on.
    EXPECT_EQ(std::make_pair(static_cast<ExpireContainerBase::Item*>(first), true), c.insert(first));
    // This one can live on the stack because the insert is refused and the container does not take
    // it over.
    CountedItem second("a", &alive);
    EXPECT_EQ(std::make_pair(static_cast<ExpireContainerBase::Item*>(first), false), c.insert(&second));
    EXPECT_EQ(first, c.find(CountedItem("a", &alive)));
}

TEST_F(ExpireContainerTest, ItemsExpireALifespanAfterTheirLastRefresh) {
    int alive = 0;
    ExpireContainerBase c(1000, 1000);
    c.keep_alive(CountedItem("a", &alive), true);
    c.keep_alive(CountedItem("b", &alive), true);
    // The temporary keys are already gone, so the two left are the stored copies.
    EXPECT_EQ(2, alive);
    // The sweep timer alone deletes them: nothing here refreshes or sweeps.
    keltan::testing::sleep_until([&] { return alive == 0; });
}

TEST_F(ExpireContainerTest, ClearAndDestructionDeleteEveryItem) {
    int alive = 0;
    {
        ExpireContainerBase c(HOUR_US, HOUR_US);
        c.keep_alive(CountedItem("a", &alive), true);
        c.keep_alive(CountedItem("b", &alive), true);
        c.clear();
        EXPECT_EQ(0, alive);
        EXPECT_EQ(nullptr, c.find(CountedItem("a", &alive)));
        c.keep_alive(CountedItem("a", &alive), true);
        // Deleting the items must not rely on a refresh having happened, so destruction has to
        // reach this one too.
        c.insert(new CountedItem("c", &alive));  // in the set, never refreshed
        EXPECT_EQ(2, alive);
    }
    EXPECT_EQ(0, alive);
}

}  // namespace
