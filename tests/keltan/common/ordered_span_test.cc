/*
 * Checks that a span over storage supplied by the caller stays sorted as entries are inserted,
 * keeps equal keys in insertion order, and refuses an insert with -1 once its capacity is used up.
 */
#include "keltan/common/ordered_span.h"

#include <gtest/gtest.h>

namespace {

using KV = std::pair<std::string_view, std::string_view>;

TEST(OrderedSpanTest, EqualKeysKeepInsertionOrder) {
    KV storage[3];
    keltan::ordered_string_kv span(storage, 3);
    EXPECT_EQ(span.insert({"b", "first"}), 0);
    EXPECT_EQ(span.insert({"a", ""}), 0);
    EXPECT_EQ(span.insert({"b", "second"}), 0);
    ASSERT_EQ(span.size(), 3u);
    EXPECT_EQ(span[0].first, "a");
    EXPECT_EQ(span[1].second, "first");
    EXPECT_EQ(span[2].second, "second");
    EXPECT_EQ(span.free_slots(), 0u);
    EXPECT_EQ(span.insert({"c", ""}), -1);
    EXPECT_EQ(span.size(), 3u);
    EXPECT_EQ(span.lower_bound(std::string_view("b"))->second, "first");
}

TEST(OrderedSpanTest, KeysOrderBytewiseThenShorterFirst) {
    KV storage[4];
    keltan::ordered_string_kv span(storage, 4);
    // "\xff" comes last only when bytes compare as unsigned; as a signed char it would be -1 and
    // sort before "B".
    for (const char* k : {"ab", "a", "\xff", "B"}) span.insert({k, ""});
    const char* expected[] = {"B", "a", "ab", "\xff"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(span[i].first, expected[i]);
    EXPECT_EQ(span.lower_bound(std::string_view("aa"))->first, "ab");
    EXPECT_EQ(span.lower_bound(std::string_view("\xff\xff")), span.end());
}

TEST(OrderedSpanTest, ZeroCapacityRefuses) {
    // Standard C++ has no zero-length arrays, so the capacity argument alone makes this span full
    // from the start.
    int none[1];
    keltan::ordered_span<int> span(none, 0);
    EXPECT_EQ(span.insert(1), -1);
    EXPECT_TRUE(span.empty());
}

}  // namespace
