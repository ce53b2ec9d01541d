/*
 * Checks that reset_all_handle() calls reset() on the live handles of the calling OS thread,
 * oldest first. Constructing a handle registers it and destroying it takes it out again, so the
 * tests steer the list through scopes and delete. Each handle appends its id to a log, which has
 * to outlive it.
 */
#include "keltan/thread/reset_handle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace keltan {
namespace {

// Records the order in which handles are reset.
struct RecordingHandle : ResetHandle {
    std::vector<int>* log;
    int id;
    RecordingHandle(std::vector<int>* l, int i) : log(l), id(i) {}
    int reset() override {
        log->push_back(id);
        return 0;
    }
};

TEST(ResetHandle, ResetsHandlesOfThisThreadOldestFirst) {
    std::vector<int> log;
    RecordingHandle a(&log, 1);
    {
        RecordingHandle b(&log, 2);
        RecordingHandle c(&log, 3);
        reset_all_handle();
        EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    }
    // The two inner handles are gone by now, so only the outer one may write to the emptied log.
    log.clear();
    reset_all_handle();
    EXPECT_EQ(log, (std::vector<int>{1}));
}

TEST(ResetHandle, RemovingTheHeadKeepsTheRest) {
    std::vector<int> log;
    // Allocated on the heap so that the oldest handle can go first, before the two that follow it.
    auto* a = new RecordingHandle(&log, 1);
    RecordingHandle b(&log, 2);
    RecordingHandle c(&log, 3);
    delete a;
    reset_all_handle();
    EXPECT_EQ(log, (std::vector<int>{2, 3}));
}

TEST(ResetHandle, HandlesOfOtherThreadsAreNotReset) {
    std::vector<int> log, other_log;
    RecordingHandle mine(&log, 1);
    std::thread other([&] {
        RecordingHandle theirs(&other_log, 2);
        reset_all_handle();
    });
    // The join comes before both logs are read, and by then the other thread's handle is
    // destroyed.
    other.join();
    EXPECT_EQ(other_log, (std::vector<int>{2}));
    EXPECT_TRUE(log.empty());
    reset_all_handle();
    EXPECT_EQ(log, (std::vector<int>{1}));
}

}  // namespace
}  // namespace keltan
