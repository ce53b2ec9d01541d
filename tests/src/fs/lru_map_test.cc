// The recency map under both caches: recency order, the capacity bound of
// one insertion, and entries that expire on the way out.

#include "src/fs/lru_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ZelFileSystem {
namespace {

// Values name their entry; a key in `expired` fails the validity test.
struct Fixture {
    std::set<std::string> expired;
    LruMap<int> map;
    explicit Fixture(uint64_t capacity)
        : map(capacity, [this](const std::string& key, const int&) { return !expired.count(key); }) {}
};

TEST(LruMapTest, CapacityDropsTheLeastRecentlyUsedEntry) {
    struct Case {
        const char* name;
        uint64_t capacity;
        std::vector<std::string> puts;    // in order
        std::vector<std::string> probes;  // after the puts, before the last put
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    const std::vector<Case> cases = {
        {"capacity 1 keeps the second", 1, {"/a", "/b"}, {}, {"/b"}, {"/a"}},
        {"oldest goes", 2, {"/a", "/b", "/c"}, {}, {"/b", "/c"}, {"/a"}},
        {"a probe makes an entry recent", 2, {"/a", "/b", "/c"}, {"/a"}, {"/a", "/c"}, {"/b"}},
        {"a put of a present key refreshes it", 2, {"/a", "/b", "/a", "/c"}, {}, {"/a", "/c"}, {"/b"}},
        {"unlimited keeps all", LruMap<int>::kUnlimited, {"/a", "/b", "/c"}, {}, {"/a", "/b", "/c"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.capacity);
        for (size_t i = 0; i < c.puts.size(); ++i) {
            if (i + 1 == c.puts.size()) {
                for (const auto& p : c.probes) EXPECT_TRUE(f.map.probe(p));
            }
            f.map.put(c.puts[i], static_cast<int>(i));
        }
        EXPECT_EQ(f.map.size(), c.kept.size());
        for (const auto& k : c.kept) EXPECT_TRUE(f.map.probe(k)) << k;
        for (const auto& k : c.gone) EXPECT_FALSE(f.map.probe(k)) << k;
    }
}

TEST(LruMapTest, PutOfAPresentKeyReplacesItsValueWithoutGrowing) {
    LruMap<std::shared_ptr<int>> map(LruMap<int>::kUnlimited);
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> watch = first;
    map.put("/a", std::move(first));
    map.put("/a", std::make_shared<int>(2));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(watch.expired());  // the old value was destroyed
    EXPECT_EQ(**map.take("/a"), 2);
}

TEST(LruMapTest, ExpiredEntriesGoWhenMet) {
    Fixture f(10);
    f.map.put("/a", 1);
    f.map.put("/b", 2);
    f.expired = {"/a", "/b"};
    EXPECT_FALSE(f.map.probe("/a"));
    EXPECT_EQ(f.map.size(), 1u);  // the probe removed it
    EXPECT_FALSE(f.map.probe("/a"));
    EXPECT_FALSE(f.map.take("/b").has_value());
    EXPECT_EQ(f.map.size(), 0u);
}

TEST(LruMapTest, TakeConsumesAndEraseIgnoresAge) {
    Fixture f(10);
    f.map.put("/a", 7);
    f.map.put("/b", 8);
    EXPECT_EQ(f.map.take("/a"), 7);
    EXPECT_FALSE(f.map.take("/a").has_value());
    EXPECT_FALSE(f.map.take("/none").has_value());
    f.expired = {"/b"};
    f.map.erase("/b");
    f.map.erase("/none");
    EXPECT_EQ(f.map.size(), 0u);
}

TEST(LruMapTest, EraseIfRemovesEveryPickedEntryAndKeepsTheOrderOfTheRest) {
    LruMap<int> map(3);
    for (const char* k : {"/x1", "/y", "/x2", "/x3", "/z"}) map.put(k, 0);  // capacity keeps /x2 /x3 /z
    map.erase_if([](const std::string& key) { return key.starts_with("/x"); });
    EXPECT_EQ(map.size(), 1u);
    map.put("/w", 0);
    map.put("/v", 0);
    map.put("/u", 0);  // /z is the least recent and goes
    EXPECT_FALSE(map.probe("/z"));
    EXPECT_TRUE(map.probe("/w"));
}

}  // namespace
}  // namespace ZelFileSystem
