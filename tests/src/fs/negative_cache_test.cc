// The cache of absent paths: freshness at the edge of its time to live, the
// capacity bound, and forgetting everything under a directory.

#include "src/fs/negative_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/src/fs/fs_log_capture.h"

namespace ZelFileSystem {
namespace {

// is_fresh gets the clock, the stamp and the time to live as arguments, so the edges can be tested
// to the millisecond without waiting.
TEST(NegativeCacheTest, AnEntryExactlyAsOldAsItsTimeToLiveHasExpired) {
    struct Case {
        uint64_t now_ms;
        int64_t stamp_ms;
        uint64_t ttl_sec;
        bool fresh;
    };
    // The age is now minus stamp in milliseconds, held against the time to live in seconds. With a
    // stamp of 10'000 and one second to live, 10'999 gives an age of 999 and is fresh, while
    // 11'000 gives exactly 1000 and is not. A time to live of 0 expires an entry even at age 0.
    const std::vector<Case> cases = {
        {10'000, 10'000, 1, true},  {10'999, 10'000, 1, true},     {11'000, 10'000, 1, false},
        {11'001, 10'000, 1, false}, {70'000, 10'000, 60, false},   {69'999, 10'000, 60, true},
        {10'000, 10'000, 0, false},
        // A stamp from the future (a clock read racing the put) counts as very old.
        {9'999, 10'000, 60, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NegativeCache::is_fresh(c.now_ms, c.stamp_ms, c.ttl_sec), c.fresh)
            << c.now_ms << " " << c.stamp_ms << " " << c.ttl_sec;
    }
}

TEST(NegativeCacheTest, CapacityOneKeepsOnlyTheLastPath) {
    // Sixty seconds to live outlasts the test, so a path that is gone went through capacity or
    // erase, not through age.
    NegativeCache cache(1, 60);
    cache.put("/a");
    EXPECT_TRUE(cache.probe("/a"));
    cache.put("/b");
    EXPECT_FALSE(cache.probe("/a"));
    EXPECT_TRUE(cache.probe("/b"));
    cache.erase("/b");
    EXPECT_FALSE(cache.probe("/b"));
}

TEST(NegativeCacheTest, EraseByPrefixForgetsOnlyWhatLiesBelowTheDirectory) {
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    NegativeCache cache(100, 60);
    for (const char* p : {"/a", "/a/b", "/ab/c", "/a/b/c", "/b/a/x"}) cache.put(p);
    cache.erase_by_prefix("/a/");
    EXPECT_TRUE(cache.probe("/a"));
    EXPECT_TRUE(cache.probe("/ab/c"));
    EXPECT_TRUE(cache.probe("/b/a/x"));
    EXPECT_FALSE(cache.probe("/a/b"));
    EXPECT_FALSE(cache.probe("/a/b/c"));
    cache.erase_by_prefix("");
    EXPECT_EQ(cache.size(), 0u);

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Five paths went in and two of them begin with "/a/", which leaves three. The second call
    // starts from those three.
    EXPECT_TRUE(lines[0].text.ends_with("entry num before: 5, entry num now: 3\n")) << lines[0].text;
    EXPECT_TRUE(lines[1].text.ends_with("entry num before: 3, entry num now: 0\n")) << lines[1].text;
    EXPECT_EQ(lines[0].level, ALOG_INFO);
}

}  // namespace
}  // namespace ZelFileSystem
