// The cache of forgotten inodes: its key, entries that expire with the
// forgotten inode's attributes, and takes that consume.

#include "src/fs/staged_inode_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/wall_clock.h"
#include "tests/src/fs/fs_log_capture.h"

namespace ZelFileSystem {
namespace {

// Builds entries whose age a test picks through attr_time, then puts them in a cache and looks
// them up by parent node id and name. probe leaves a valid entry in place, while take moves it out
// to the caller. Size checks after these calls show what the cache still holds.
std::unique_ptr<StagedInodeCache::CacheEntry> entry(uint64_t nodeid, time_t attr_time) {
    auto e = std::make_unique<StagedInodeCache::CacheEntry>();
    e->size = 42;
    e->mtime = {1000, 5};
    e->etag = "\"e\"";
    e->nodeid = nodeid;
    e->attr_time = attr_time;
    return e;
}

TEST(StagedInodeCacheTest, KeyIsTheParentNodeidASlashAndTheName) {
    // The id is written as unsigned decimal digits, so the first slash ends it and a name with a
    // slash of its own, as in "17/a/b", stays unambiguous.
    EXPECT_EQ(StagedInodeCache::make_key(17, "n"), "17/n");
    EXPECT_EQ(StagedInodeCache::make_key(1, ""), "1/");
    EXPECT_EQ(StagedInodeCache::make_key(UINT64_MAX, "a/b"), "18446744073709551615/a/b");
}

TEST(StagedInodeCacheTest, EntriesLiveAsLongAsTheForgottenAttributes) {
    struct Case {
        const char* name;
        uint64_t ttl;
        int64_t age;  // seconds before the current second
        bool valid;
    };
    // An entry is valid while its age is below the time to live: 58 < 60 holds, 60 < 60 and 0 < 0
    // do not. Using 58 rather than 59 leaves room for the clock to tick between put and probe.
    const std::vector<Case> cases = {
        {"fresh", 60, 0, true},
        {"well inside", 60, 58, true},
        {"exactly the time to live", 60, 60, false},
        {"older", 60, 61, false},
        {"time to live 0", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StagedInodeCache cache(c.ttl);
        // The age counts from attr_time, not from the put, so an entry can be expired the moment
        // it goes in.
        cache.put(5, "x", entry(9, wall_clock_second() - c.age));
        EXPECT_EQ(cache.probe(5, "x"), c.valid);
        EXPECT_EQ(cache.size(), c.valid ? 1u : 0u);  // an expired entry goes when met
    }
}

TEST(StagedInodeCacheTest, TakeHandsTheEntryOutOnce) {
    StagedInodeCache cache(60);
    cache.put(5, "x", entry(9, wall_clock_second()));
    cache.put(6, "x", entry(10, wall_clock_second()));
    auto e = cache.take(5, "x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nodeid, 9u);
    EXPECT_EQ(e->size, 42);
    // The first take gave up the cache's entry, and the same name under parent 6 must not be found
    // instead.
    EXPECT_EQ(cache.take(5, "x"), nullptr);
    EXPECT_TRUE(cache.probe(6, "x"));
    cache.erase(6, "x");
    EXPECT_EQ(cache.size(), 0u);
}

TEST(StagedInodeCacheTest, CapacityNeverRemovesAnything) {
    StagedInodeCache cache(60);
    for (uint64_t i = 0; i < 5000; ++i) cache.put(i, "n", entry(i + 2, wall_clock_second()));
    EXPECT_EQ(cache.size(), 5000u);

    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    cache.print_staged_cache_status();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].text.ends_with("[SystemInfo] staged cache size: 5000\n"));
}

}  // namespace
}  // namespace ZelFileSystem
