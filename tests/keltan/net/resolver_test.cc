#include "keltan/net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "keltan/net/host_lookup.h"
#include "keltan/thread/thread.h"
#include "runtime.h"

namespace keltan::net {
namespace {

using testing::join;
using testing::RuntimeTest;
using testing::sleep_until;
using testing::spawn;

const IPAddr A("10.0.0.1");
const IPAddr B("fd00::2");

std::atomic<int> lookups;
std::atomic<bool> release_slow;
std::atomic<int> slow_answers;  // answers slow_answer has given

int two_addresses(std::string_view, Delegate<int, IPAddr> cb) {
    ++lookups;
    cb(A);
    cb(B);
    return 2;
}

// Fails only once the test lets it.
int slow_failure(std::string_view, Delegate<int, IPAddr>) {
    ++lookups;
    while (!release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -1;
}

// Answers only once the test lets it, long after the resolver gave up.
int slow_answer(std::string_view, Delegate<int, IPAddr> cb) {
    ++lookups;
    while (!release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cb(A);
    ++slow_answers;
    return 1;
}

class ResolverTest : public RuntimeTest {
protected:
    void SetUp() override {
        lookups = 0;
        release_slow = false;
        slow_answers = 0;
    }
    std::unique_ptr<Resolver> make(HostLookup lookup, uint64_t timeout_us = -1) {
        return std::make_unique<DefaultResolver>(3'600'000'000, timeout_us, lookup);
    }
};

TEST_F(ResolverTest, RotatesThroughTheAddressesOfOneLookup) {
    auto r = make(two_addresses);
    EXPECT_EQ(r->resolve("h"), A);
    EXPECT_EQ(r->resolve("h"), B);
    EXPECT_EQ(r->resolve("h"), A);
    EXPECT_EQ(lookups, 1);
    // The name is the key exactly as given.
    EXPECT_EQ(r->resolve("H"), A);
    EXPECT_EQ(lookups, 2);
}

TEST_F(ResolverTest, DiscardedAddressesAreNotHandedOutAgain) {
    auto r = make(two_addresses);
    EXPECT_EQ(r->resolve("h"), A);
    r->discard_cache("h", A);
    EXPECT_EQ(r->resolve("h"), B);
    EXPECT_EQ(r->resolve("h"), B);
    r->discard_cache("h", IPAddr("10.9.9.9"));  // unknown: kept
    EXPECT_EQ(r->resolve("h"), B);
    EXPECT_EQ(lookups, 1);
    r->discard_cache("h", B);  // the list is empty: the host is looked up again
    EXPECT_EQ(r->resolve("h"), A);
    EXPECT_EQ(lookups, 2);
    r->discard_cache("h");  // unset: the whole entry goes
    EXPECT_EQ(r->resolve("h"), A);
    EXPECT_EQ(lookups, 3);
    r->discard_cache("never-resolved", A);
}

TEST_F(ResolverTest, FilterDropsAddresses) {
    auto r = make(two_addresses);
    auto v6_only = [](IPAddr a) { return !a.is_ipv4(); };
    EXPECT_EQ(r->resolve_filter("h", TempDelegate<bool, IPAddr>(v6_only)), B);
    EXPECT_EQ(r->resolve("h"), B);
    auto nothing = [](IPAddr) { return false; };
    EXPECT_TRUE(r->resolve_filter("other", TempDelegate<bool, IPAddr>(nothing)).is_unset());
}

// Two callers of a host whose lookup fails: the second waits for the first's
// lookup and, within the cool-down, fails without one of its own.
TEST_F(ResolverTest, FailureIsNotRetriedWithinTheCooldown) {
    struct Case {
        uint64_t cooldown_us;  // long ones keep the test free of timing; the default is 1 ms
        int lookups;
    } cases[] = {{60'000'000, 1}, {0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cooldown_us);
        lookups = 0;
        release_slow = false;
        DefaultResolver r(3'600'000'000, -1, slow_failure, c.cooldown_us);
        IPAddr got[2] = {A, A};
        auto first = [&] { got[0] = r.resolve("dead"); };
        auto second = [&] { got[1] = r.resolve("dead"); };
        thread* t1 = spawn(first);
        thread* t2 = spawn(second);
        // The first starts the lookup, the second waits for its outcome.
        for (int i = 0; i < 10; ++i) thread_yield();
        release_slow = true;
        join(t1);
        join(t2);
        EXPECT_TRUE(got[0].is_unset());
        EXPECT_TRUE(got[1].is_unset());
        EXPECT_EQ(lookups, c.lookups);
        // Once nobody waits for the host, its failure is forgotten.
        EXPECT_TRUE(r.resolve("dead").is_unset());
        EXPECT_EQ(lookups, c.lookups + 1);
    }
}

TEST_F(ResolverTest, TimedOutLookupFailsAndItsLateAnswerIsIgnored) {
    auto r = make(slow_answer, 200'000);
    EXPECT_TRUE(r->resolve("slow").is_unset());
    EXPECT_EQ(lookups, 1);
    release_slow = true;
    sleep_until([] { return slow_answers == 1; });
    // The late answer filled nothing: the next answer comes from a lookup of
    // its own. A loaded machine may make that one miss the time-out too; the
    // test asks until a lookup answers.
    IPAddr got;
    do {
        got = r->resolve("slow");
    } while (got.is_unset());
    EXPECT_EQ(got, A);
    EXPECT_GE(lookups, 2);
}

TEST_F(ResolverTest, RealLookupsOfLocalNames) {
    std::unique_ptr<Resolver> r(new_default_resolver(1'000'000, 10'000'000));
    IPAddr local = r->resolve("localhost");
    EXPECT_TRUE(local == IPAddr("127.0.0.1") || local == IPAddr("::1")) << local.to_string();
    EXPECT_EQ(r->resolve("127.0.0.1"), IPAddr("127.0.0.1"));
    EXPECT_EQ(r->resolve("::1"), IPAddr("::1"));
    EXPECT_TRUE(r->resolve("").is_unset());
}

TEST(HostLookup, NumericAndLocalNames) {
    IPAddr buf[8];
    EXPECT_EQ(gethostbyname("127.0.0.1", buf, 8), 1);
    EXPECT_EQ(buf[0], IPAddr("127.0.0.1"));
    EXPECT_EQ(gethostbyname("localhost", buf, 1), 1);
    EXPECT_EQ(gethostbyname("", buf, 1), -1);
    EXPECT_EQ(gethostbypeer(IPAddr("127.0.0.1")), IPAddr("127.0.0.1"));
    EXPECT_FALSE(gethostbypeer(std::string_view("localhost")).is_unset());
}

}  // namespace
}  // namespace keltan::net
