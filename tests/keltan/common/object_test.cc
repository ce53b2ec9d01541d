/*
 * Checks that a two-word Delegate reaches member, free and context functions through one stored
 * object pointer, that TempDelegate wraps a capturing lambda or a Delegate, and that deleting
 * through Object runs the derived destructor. Delegates made on the same Counter share its total,
 * so later results depend on earlier calls.
 */
#include "keltan/common/object.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct Counter {
    int total = 0;
    int add(int n) { return total += n; }
    int peek(int n) const { return total + n; }
};

int add_to_counter(Counter* c, int n) {
    return c->add(n * 10);
}

TEST(DelegateTest, EmptyByDefaultAndAfterClear) {
    Delegate<int, int> d;
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(d);
    Counter c;
    d = Delegate<int, int>::make<&Counter::add>(&c);
    EXPECT_TRUE(d);
    d.clear();
    EXPECT_TRUE(d.empty());
}

TEST(DelegateTest, CallsMemberFreeAndContextFunctions) {
    Counter c;
    auto member = Delegate<int, int>::make<&Counter::add>(&c);
    EXPECT_EQ(member(2), 2);
    EXPECT_EQ(member(3), 5);

    const Counter& cc = c;
    // peek returns 5 + 1 without storing it, so the total is still 5 for the next call.
    auto const_member = Delegate<int, int>::make<&Counter::peek>(&cc);
    EXPECT_EQ(const_member(1), 6);

    // The bound pointer arrives as the function's first argument: 5 + 1 * 10 gives 15.
    auto free_fn = Delegate<int, int>::make<&add_to_counter>(&c);
    EXPECT_EQ(free_fn(1), 15);

    Delegate<int, int> plain(&c, [](void* obj, int n) { return static_cast<Counter*>(obj)->add(-n); });
    EXPECT_EQ(plain(15), 0);
    EXPECT_EQ(plain.obj(), &c);
}

TEST(DelegateTest, IsTwoWordsAndCopiesByValue) {
    static_assert(sizeof(Delegate<int, int>) == 2 * sizeof(void*));
    static_assert(sizeof(TempDelegate<void>) == sizeof(Delegate<void>));
    Counter c;
    auto a = Delegate<int, int>::make<&Counter::add>(&c);
    auto b = a;
    EXPECT_EQ(a, b);
    // The copy points at the same Counter, so the call shows up in c.
    b(4);
    EXPECT_EQ(c.total, 4);
}

TEST(TempDelegateTest, WrapsCapturingCallableAndDelegate) {
    int seen = 0;
    auto lambda = [&seen](int n) { seen += n; };
    TempDelegate<void, int> t(lambda);
    t(7);
    EXPECT_EQ(seen, 7);

    Counter c;
    TempDelegate<int, int> from_delegate = Delegate<int, int>::make<&Counter::add>(&c);
    EXPECT_EQ(from_delegate(9), 9);
}

TEST(ObjectTest, DeletesDerivedThroughBase) {
    // Static because a local class cannot use automatic variables of the enclosing function.
    static bool destroyed = false;
    struct Derived : Object {
        ~Derived() override { destroyed = true; }
    };
    std::unique_ptr<Object> p(new Derived);
    p.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
