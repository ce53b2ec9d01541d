/*
 * Tests scatter-gather lists: a light view over an array of entries, and an owning vector that
 * allocates its buffers through callbacks. The view tests share a fixture whose bytes hold their
 * own offset, so a length and a first byte are enough to prove which range an operation left or
 * produced. The vector tests use an allocator that caps each buffer's size and counts returns,
 * which forces requests to split and shows that nothing is freed twice or forgotten. Log output is
 * captured where an operation reports through the log.
 */
#include "keltan/common/iovector.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <map>
#include <numeric>
#include <vector>

#include "tests/keltan/common/alog_test_util.h"

namespace {

// A view of entries of 10, 20 and 30 bytes over one 60-byte run whose byte i
// holds the value i, so any piece shows where it came from.
class ViewTest : public ::testing::Test {
protected:
    ViewTest() {
        // Values stay below 60, so each fits in a byte and equals its offset.
        std::iota(data, data + 60, 0);
        entries[0] = {data, 10};
        entries[1] = {data + 10, 20};
        entries[2] = {data + 30, 30};
    }
    std::vector<size_t> lengths() const {
        std::vector<size_t> out;
        for (const auto& e : view) out.push_back(e.iov_len);
        return out;
    }
    static unsigned char first_byte(const iovec& e) { return *static_cast<unsigned char*>(e.iov_base); }

    unsigned char data[60];
    iovec entries[3];
    // The view refers to the fixture's entries and does not copy them, so trimming an entry
    // through the view changes the array.
    iovector_view view{entries, 3};
};

using Lengths = std::vector<size_t>;

TEST_F(ViewTest, ShrinkTo) {
    // Asking for more than there is changes nothing and returns the actual total.
    EXPECT_EQ(view.shrink_to(100), 60u);
    EXPECT_EQ(lengths(), (Lengths{10, 20, 30}));
    // The first entry stays whole and the second is cut to 5, making 15.
    EXPECT_EQ(view.shrink_to(15), 15u);
    EXPECT_EQ(lengths(), (Lengths{10, 5}));
    EXPECT_EQ(view.shrink_to(0), 0u);
    EXPECT_TRUE(view.empty());
}

TEST_F(ViewTest, ShrinkLessThan) {
    EXPECT_EQ(view.shrink_less_than(61), 0u);
    EXPECT_EQ(view.iovcnt, 3);
    // Whole entries go from the end while at least 25 bytes remain: dropping 30 leaves 30, but
    // dropping 20 more would leave 10. The result is the excess, 30 - 25 = 5.
    EXPECT_EQ(view.shrink_less_than(25), 5u);
    EXPECT_EQ(lengths(), (Lengths{10, 20}));
    EXPECT_EQ(view.shrink_less_than(0), 10u);
    EXPECT_TRUE(view.empty());
}

TEST_F(ViewTest, Slice) {
    iovec slots[2];
    iovector_view out(slots, 2);
    // The arguments are count, then offset: 5 bytes remain in the first entry after offset 5, and
    // 10 more come from the second.
    EXPECT_EQ(view.slice(15, 5, &out), 15);
    ASSERT_EQ(out.iovcnt, 2);
    EXPECT_EQ(first_byte(slots[0]), 5);
    EXPECT_EQ(slots[0].iov_len, 5u);
    EXPECT_EQ(first_byte(slots[1]), 10);
    EXPECT_EQ(slots[1].iov_len, 10u);

    // iovcnt is the number of free slots going in and of used slots coming out, so it has to be
    // set again before each call.
    out = {slots, 1};
    // A single slot holds only the first piece, so the result is short instead of an error.
    EXPECT_EQ(view.slice(15, 5, &out), 5);
    EXPECT_EQ(out.iovcnt, 1);

    out = {slots, 2};
    // Only 5 bytes follow offset 55, so the count is cut down.
    EXPECT_EQ(view.slice(100, 55, &out), 5);
    EXPECT_EQ(first_byte(slots[0]), 55);
    out = {slots, 2};
    EXPECT_EQ(view.slice(10, 60, &out), 0);
    EXPECT_EQ(out.iovcnt, 0);
    out = {slots, 0};
    // No slots, or no output view, is an error, unlike an offset at the very end, which gives 0.
    EXPECT_EQ(view.slice(10, 0, &out), -1);
    EXPECT_EQ(view.slice(10, 0, nullptr), -1);
    // Slicing describes ranges and leaves the source as it was.
    EXPECT_EQ(view.sum(), 60u);
}

TEST_F(ViewTest, ExtractFrontAndBack) {
    EXPECT_EQ(view.extract_front(25), 25u);
    // The first entry is gone and 15 bytes of the second with it, so the view now starts at offset
    // 25.
    EXPECT_EQ(lengths(), (Lengths{5, 30}));
    EXPECT_EQ(first_byte(view.iov[0]), 25);
    // Takes the whole last entry of 30 and 3 of the 5 bytes before it.
    EXPECT_EQ(view.extract_back(33), 33u);
    EXPECT_EQ(lengths(), (Lengths{2}));
    EXPECT_EQ(view.extract_back(10), 2u);
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(view.extract_front(10), 0u);
}

TEST_F(ViewTest, ExtractBackLeavesLeadingEntries) {
    EXPECT_EQ(view.extract_back(35), 35u);
    EXPECT_EQ(lengths(), (Lengths{10, 15}));
}

TEST_F(ViewTest, ExtractIntoFlatMemoryKeepsOrder) {
    unsigned char front[25], back[40];
    EXPECT_EQ(view.extract_front(25, front), 25u);
    // Only 35 bytes are left after the front was taken, so they fit in the 40-byte buffer although
    // 100 are requested. They are written in stream order, not reversed.
    EXPECT_EQ(view.extract_back(100, back), 35u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(front[i], i);
    for (int i = 0; i < 35; ++i) EXPECT_EQ(back[i], 25 + i);
}

TEST_F(ViewTest, ExtractFrontIntoView) {
    iovec slots[3];
    iovector_view none(slots, 0);
    // With no slots at all the call fails before it moves anything.
    EXPECT_EQ(view.extract_front(5, &none), -1);
    EXPECT_EQ(view.sum(), 60u);

    iovector_view out(slots, 3);
    // Two whole entries and 15 bytes of the third; the split entry appears in both views, ending
    // in one at offset 45 and starting there in the other.
    EXPECT_EQ(view.extract_front(45, &out), 45);
    ASSERT_EQ(out.iovcnt, 3);
    EXPECT_EQ(first_byte(slots[2]), 30);
    EXPECT_EQ(slots[2].iov_len, 15u);
    EXPECT_EQ(first_byte(view.iov[0]), 45);

    // Running out of slots part-way keeps what moved.
    iovec one[1];
    iovector_view small(one, 1);
    EXPECT_EQ(view.extract_front(100, &small), 15);
    EXPECT_TRUE(view.empty());
}

TEST_F(ViewTest, ExtractBackIntoView) {
    iovec slots[3];
    iovector_view out(slots, 3);
    EXPECT_EQ(view.extract_back(35, &out), 35);
    // The output is filled from its last slot backwards to keep stream order, so its start moves
    // past the unused slot.
    EXPECT_EQ(out.iov, slots + 1);
    ASSERT_EQ(out.iovcnt, 2);
    EXPECT_EQ(first_byte(slots[1]), 25);
    EXPECT_EQ(slots[1].iov_len, 5u);
    EXPECT_EQ(slots[2].iov_len, 30u);

    iovector_view small(slots, 1);
    // The view holds entries of 10 and 15, so 25 bytes need two slots. The output keeps its
    // original state on failure, but the 15-byte entry has already left the view.
    EXPECT_EQ(view.extract_back(25, &small), -1);
    EXPECT_EQ(small.iov, slots);
    EXPECT_EQ(small.iovcnt, 1);
    EXPECT_EQ(lengths(), (Lengths{10}));

    iovector_view empty_out(slots, 3);
    EXPECT_EQ(view.extract_back(0, &empty_out), 0);
    EXPECT_EQ(empty_out.iovcnt, 0);
}

TEST_F(ViewTest, MemcpyToFromAndBetweenViews) {
    unsigned char flat[70] = {};
    EXPECT_EQ(view.memcpy_to(flat, 70), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(flat[i], i);

    std::fill(flat, flat + 70, 0xee);
    // Copying in overwrites the first 12 bytes, crossing from the first entry into the second, and
    // leaves the entries themselves alone.
    EXPECT_EQ(view.memcpy_from(flat, 12), 12u);
    EXPECT_EQ(data[11], 0xee);
    EXPECT_EQ(data[12], 12);
    EXPECT_EQ(view.iovcnt, 3);

    unsigned char a[7], b[50];
    // The empty entry in the middle must be stepped over without ending the copy.
    iovec dst_entries[] = {{a, 7}, {nullptr, 0}, {b, 50}};
    iovector_view dst(dst_entries, 3);
    // Unlike the flat copies, this consumes both sides: 60 - 40 = 20 bytes remain in the source
    // and 57 - 40 = 17 in the target.
    EXPECT_EQ(iovector_view::memcpy_iov(&dst, &view, 40), 40u);
    EXPECT_EQ(a[6], 0xee);
    // Seven bytes went into a, so b[32] received byte 39 of the stream.
    EXPECT_EQ(b[32], 39);
    EXPECT_EQ(view.sum(), 20u);
    EXPECT_EQ(dst.sum(), 17u);
}

// An allocator that hands out numbered heap buffers and checks that each is
// returned exactly once.
struct CountingAllocator {
    std::map<void*, int> returned;
    int limit = 1 << 30;
    int calls = 0;

    static int allocate(void* self, IOAlloc::RangeSize range, void** ptr) {
        auto* a = static_cast<CountingAllocator*>(self);
        ++a->calls;
        // Hands out less than requested when the limit is lower, which makes the caller ask again
        // for the rest.
        int n = std::min(range.max, a->limit);
        *ptr = malloc(n);
        a->returned[*ptr] = 0;
        return n;
    }
    static int deallocate(void* self, void* ptr) {
        // at() throws for a pointer that this allocator never handed out.
        static_cast<CountingAllocator*>(self)->returned.at(ptr)++;
        free(ptr);
        return 0;
    }
    IOAlloc alloc() { return {{this, &allocate}, {this, &deallocate}}; }
};

TEST(IOVectorTest, PushBackMoreAndDispose) {
    CountingAllocator counting;
    counting.limit = 100;
    {
        // 32 slots in total, of which the first 4 are kept free for adding at the front.
        IOVectorEntity<32, 4> v(counting.alloc());
        EXPECT_EQ(v.allocator().allocate.obj(), &counting);
        EXPECT_EQ(v.push_back_more(0), 0u);
        EXPECT_EQ(counting.calls, 0);
        // The cap of 100 splits this into buffers of 100, 100 and 50.
        EXPECT_EQ(v.push_back_more(250), 250u);
        EXPECT_EQ(v.iovcnt(), 3);
        EXPECT_EQ(v.iovec_begin()[2].iov_len, 50u);
        EXPECT_EQ(v.sum(), 250u);
        v.dispose();
        EXPECT_EQ(v.iovcnt(), 0);
        // Disposing also moves the start back behind the reserved slots, so the vector can be
        // filled again.
        EXPECT_EQ(v.first_index(), 4);
        for (auto& [ptr, times] : counting.returned) EXPECT_EQ(times, 1);
    }
    // The destructor has nothing left to return.
    for (auto& [ptr, times] : counting.returned) EXPECT_EQ(times, 1);
}

// The text of every line logged while it lives, at any level.
struct LogCapture {
    CaptureLogOutput out;
    // Declared after `out` because it takes its address; it is also destroyed first, so the logger
    // stops using the output before that goes away.
    ScopedLogger scoped{default_logger, &out, ALOG_DEBUG};
    std::string all() {
        std::string text;
        for (auto& line : out.texts()) text += line;
        return text;
    }
};

TEST(IOVectorTest, PushBackStopsWhenSlotsRunOut) {
    LogCapture log;
    CountingAllocator counting;
    counting.limit = 1;
    IOVectorEntity<8, 2> v(counting.alloc());
    errno = 0;
    // Of 8 slots 2 are reserved for the front, and one byte fits in each buffer, so only 6 bytes
    // go in. What was added stays.
    EXPECT_EQ(v.push_back_more(10), 6u);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(v.iovcnt(), 6);
    EXPECT_NE(log.all().find("no more buffer space in iovs[] (capacity: 8)\n"), std::string::npos);
}

TEST(IOVectorTest, PushFrontUsesReservedSlotsOnly) {
    LogCapture log;
    CountingAllocator counting;
    counting.limit = 10;
    IOVectorEntity<32, 4> v(counting.alloc());
    EXPECT_EQ(v.push_back_more(10), 10u);
    // Four buffers of 10 use up the reserved slots, moving the first index from 4 to 0.
    EXPECT_EQ(v.push_front_more(40), 40u);
    EXPECT_EQ(v.first_index(), 0);
    EXPECT_EQ(v.iovcnt(), 5);
    errno = 0;
    // Free slots at the back do not help: the front can grow only into the reserved ones.
    EXPECT_EQ(v.push_front_more(10), 0u);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_NE(log.all().find("no more preserved space iovs[]\n"), std::string::npos);
    v.dispose();
    EXPECT_EQ(counting.returned.size(), 5u);
    for (auto& [ptr, times] : counting.returned) EXPECT_EQ(times, 1);
}

TEST(IOVectorTest, DebugPrintListsEntries) {
    LogCapture log;
    char a[3], b[5];
    IOVectorEntity<4, 1> v;
    v.push_back({a, 3});
    v.push_back({b, 5});
    // The arrays are on the stack and were pushed by hand, so printing is tested without any
    // allocation.
    v.debug_print();
    char expected[128];
    // The log prints addresses as 16 upper-case hex digits.
    snprintf(expected, sizeof expected,
             "iov sum: 8, {addr: %016" PRIXPTR ", len: 3}, {addr: %016" PRIXPTR ", len: 5}, \n",
             reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
    EXPECT_NE(log.all().find(expected), std::string::npos) << log.all();
}

TEST(IOVectorTest, StopsWithoutErrnoWhenAllocatorFails) {
    IOAlloc failing{{nullptr,
                     [](void*, IOAlloc::RangeSize, void** p) {
                         *p = nullptr;
                         return 0;
                     }},
                    {}};
    IOVectorEntity<4, 0> v(failing);
    errno = 0;
    EXPECT_EQ(v.push_back_more(10), 0u);
    // A failing allocator ends the loop with a short count and leaves errno alone; ENOBUFS is only
    // for running out of slots.
    EXPECT_EQ(errno, 0);

    IOVectorEntity<4, 0> none(IOAlloc{{}, {}});
    EXPECT_EQ(none.push_back_more(10), 0u);
}

TEST(IOVectorTest, MoveTakesOverEntriesAndRecords) {
    CountingAllocator counting;
    counting.limit = 8;
    IOVectorEntity<32, 4> src(counting.alloc());
    src.push_back_more(20);
    // The source holds buffers of 8, 8 and 4. Its record of what to free moves along with the
    // entries, so each buffer is returned once, by the new owner.
    IOVectorEntity<32, 4> moved(std::move(src));
    EXPECT_EQ(src.iovcnt(), 0);
    EXPECT_EQ(moved.iovcnt(), 3);
    EXPECT_EQ(moved.first_index(), 4);
    EXPECT_EQ(moved.sum(), 20u);
    moved.dispose();
    EXPECT_EQ(counting.returned.size(), 3u);
    for (auto& [ptr, times] : counting.returned) EXPECT_EQ(times, 1);

    // A source using its reserved slots has more entries than fit; it stays.
    counting.limit = 5;
    IOVectorEntity<4, 2> wide(counting.alloc());
    wide.push_back_more(10);
    // Two buffers of 5 on each side occupy all four slots.
    wide.push_front_more(10);
    // The target places entries after its 2 reserved slots, leaving room for 2, so these 4 cannot
    // move and `wide` remains their owner.
    IOVectorEntity<4, 2> refused(std::move(wide));
    EXPECT_EQ(refused.iovcnt(), 0);
    EXPECT_EQ(wide.iovcnt(), 4);
    EXPECT_EQ(wide.sum(), 20u);
}

}  // namespace
