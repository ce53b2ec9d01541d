// Ring channel: the rings' capacity and index arithmetic, and the
// handshake between senders and a sleeping receiver.

#include "keltan/common/ring_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keltan/init.h"

namespace keltan::common {
namespace {

template <typename Ring>
class RingTest : public ::testing::Test {};

using Rings = ::testing::Types<LockfreeSPSCRingQueue<uint64_t, 8>, LockfreeMPMCRingQueue<uint64_t, 8>>;
TYPED_TEST_SUITE(RingTest, Rings);

TYPED_TEST(RingTest, HoldsExactlyItsSlotCountAndKeepsOrderAcrossWraps) {
    auto ring = std::make_unique<TypeParam>();
    uint64_t next_in = 0, next_out = 0, item = 0;
    // Many rounds, so the indexes run far past the slot count.
    for (int round = 0; round < 1000; ++round) {
        while (ring->try_push(next_in)) ++next_in;
        EXPECT_EQ(ring->size(), 8u);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(ring->try_pop(item));
            EXPECT_EQ(item, next_out++);
        }
    }
    while (ring->try_pop(item)) EXPECT_EQ(item, next_out++);
    EXPECT_TRUE(ring->empty());
    EXPECT_EQ(next_out, next_in);
}

TEST(MPMCRingTest, ConcurrentProducersLoseAndDuplicateNothing) {
    constexpr int PRODUCERS = 4;
    constexpr uint64_t PER_PRODUCER = 20000;
    auto ring = std::make_unique<LockfreeMPMCRingQueue<uint64_t, 64>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < PER_PRODUCER; ++i) {
                while (!ring->try_push(p * PER_PRODUCER + i)) std::this_thread::yield();
            }
        });
    }
    std::vector<uint64_t> last(PRODUCERS, 0);
    std::vector<uint64_t> count(PRODUCERS, 0);
    for (uint64_t taken = 0; taken < PRODUCERS * PER_PRODUCER;) {
        uint64_t item;
        if (!ring->try_pop(item)) continue;
        const uint64_t p = item / PER_PRODUCER, i = item % PER_PRODUCER;
        // Each producer's items come out in the order it pushed them.
        if (count[p] > 0) {
            EXPECT_GT(i, last[p]);
        }
        last[p] = i;
        ++count[p];
        ++taken;
    }
    for (auto& t : producers) t.join();
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(count[p], PER_PRODUCER);
}

// The receiving side runs on a vCPU of its own OS thread.
class ChannelTest : public ::testing::Test {
protected:
    template <typename F>
    static void on_receiver_thread(F body) {
        std::thread([body] {
            ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0);
            body();
            EXPECT_EQ(fini(), 0);
        }).join();
    }
};

using SmallChannel = RingChannel<LockfreeMPMCRingQueue<uint64_t, 16>>;

TEST_F(ChannelTest, SenderOnAFullRingWaitsForAFreeSlot) {
    auto channel = std::make_unique<SmallChannel>();
    for (uint64_t i = 0; i < 16; ++i) channel->send(i);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        channel->send(16);
        sent = true;
    });
    on_receiver_thread([&] {
        // The sender cannot finish before a slot frees; give it a moment to try.
        thread_usleep(20000);
        EXPECT_FALSE(sent);
        EXPECT_EQ(channel->size(), 16u);
        for (uint64_t i = 0; i <= 16; ++i) EXPECT_EQ(channel->receive(), i);
    });
    sender.join();
    EXPECT_TRUE(sent);
}

TEST_F(ChannelTest, SleepingReceiverIsWokenBySendersOnOtherThreads) {
    // Yield time 0 sends the receiver to the semaphore right after its first
    // look, so every item that finds it asleep must wake it.
    for (const uint64_t yield_usec : {0ull, 1024ull}) {
        auto channel = std::make_unique<SmallChannel>(1024, yield_usec);
        constexpr uint64_t ITEMS = 2000;
        std::thread sender([&] {
            for (uint64_t i = 0; i < ITEMS; ++i) {
                channel->send(i);
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        on_receiver_thread([&] {
            for (uint64_t i = 0; i < ITEMS; ++i) ASSERT_EQ(channel->receive(), i);
        });
        sender.join();
        EXPECT_TRUE(channel->empty());
    }
}

TEST_F(ChannelTest, FullSpscChannelOfTheExportSize) {
    using Big = RingChannel<LockfreeSPSCRingQueue<uint64_t, 65536>>;
    auto channel = std::make_unique<Big>();
    for (uint64_t i = 0; i < 65536; ++i) channel->send(i);
    EXPECT_EQ(channel->size(), 65536u);
    std::thread sender([&] { channel->send(65536); });
    on_receiver_thread([&] {
        for (uint64_t i = 0; i <= 65536; ++i) ASSERT_EQ(channel->receive(), i);
    });
    sender.join();
    EXPECT_TRUE(channel->empty());
}

}  // namespace
}  // namespace keltan::common
