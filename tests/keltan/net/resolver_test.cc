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

using testing::RuntimeTest;

const IPAddr A("10.0.0.1");
const IPAddr B("fd00::2");

std::atomic<int> lookups;
std::atomic<bool> release_slow;

int two_addresses(std::string_view, Delegate<int, IPAddr> cb) {
    ++lookups;
    cb(A);
    cb(B);
    return 2;
}

int no_address(std::string_view, Delegate<int, IPAddr>) {
    ++lookups;
    return -1;
}

// Answers only once the test lets it, long after the resolver gave up.
int slow_answer(std::string_view, Delegate<int, IPAddr> cb) {
    ++lookups;
    while (!release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cb(A);
    return 1;
}

class ResolverTest : public RuntimeTest {
protected:
    void SetUp() override {
        lookups = 0;
        release_slow = false;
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

TEST_F(ResolverTest, FailureIsNotRetriedWithinTheCooldown) {
    // A long cool-down keeps the test free of timing; the default is 1 ms.
    DefaultResolver r(3'600'000'000, -1, no_address, 60'000'000);
    EXPECT_TRUE(r.resolve("dead").is_unset());
    EXPECT_TRUE(r.resolve("dead").is_unset());
    EXPECT_EQ(lookups, 1);
    DefaultResolver short_cooldown(3'600'000'000, -1, no_address, 1);
    EXPECT_TRUE(short_cooldown.resolve("dead").is_unset());
    thread_usleep(1000);
    EXPECT_TRUE(short_cooldown.resolve("dead").is_unset());
    EXPECT_EQ(lookups, 3);
}

TEST_F(ResolverTest, TimedOutLookupFailsAndItsLateAnswerIsIgnored) {
    // The time-out is generous so that the second, prompt lookup never misses
    // it on a loaded machine.
    auto r = make(slow_answer, 200'000);
    EXPECT_TRUE(r->resolve("slow").is_unset());
    EXPECT_EQ(lookups, 1);
    release_slow = true;
    thread_usleep(20'000);
    // The late answer filled nothing; a new lookup answers at once now.
    EXPECT_EQ(r->resolve("slow"), A);
    EXPECT_EQ(lookups, 2);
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
