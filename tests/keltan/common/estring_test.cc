/*
 * Tests the string view and string classes that add number parsing, character-set searches,
 * splitting and number appending to the standard ones. Parsing is driven by a table that covers
 * malformed and overflowing input, and splitting is checked by collecting the pieces into a
 * vector. The final test runs the view helpers on the owning string to show that both classes
 * offer them.
 */
#include "keltan/common/estring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EstringViewTest, NumberParsing) {
    struct Case {
        bool hex;
        const char* text;
        bool ok;
        uint64_t value;
    };
    // Parsing reads the leading digits and stops at the first other character: "12ab" gives 12,
    // and hex "0x1f" gives 0 because it stops at the x. It fails when there is no leading digit or
    // the value does not fit in 64 bits.
    const Case cases[] = {
        {false, "", false, 0},
        {false, "-1", false, 0},
        {false, "+1", false, 0},
        {false, " 1", false, 0},
        {false, "0", true, 0},
        {false, "7 apples", true, 7},
        {false, "12ab", true, 12},
        {false, "18446744073709551615", true, UINT64_MAX},
        {false, "0018446744073709551615", true, UINT64_MAX},
        // Past 2^64 - 1 the value must not wrap into a small number.
        {false, "18446744073709551616", false, 0},
        {false, "99999999999999999999999", false, 0},
        {true, "fF", true, 255},
        {true, "g1", false, 0},
        {true, "0x1f", true, 0},
        {true, "DeadBeef!", true, 0xdeadbeef},
        {true, "ffffffffffffffff", true, UINT64_MAX},
        {true, "10000000000000000", false, 0},
    };
    for (const auto& c : cases) {
        estring_view text(c.text);
        // 42 is a marker: a failed parse must leave it untouched.
        uint64_t out = 42;
        EXPECT_EQ(c.hex ? text.hex_to_uint64_check(&out) : text.to_uint64_check(&out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 42) << c.text;
    }
    // The result pointer is optional, so a caller can just ask whether the text starts with a
    // number.
    EXPECT_TRUE(estring_view("5").to_uint64_check());
}

TEST(EstringViewTest, CharsetSearches) {
    // Positions are 0 and 1 for the blanks, 2 and 3 for "ab", 4 for a blank, 5 for 'c' and 6 for
    // the tab.
    constexpr charset blanks(" \t");
    estring_view s("  ab c\t");
    EXPECT_EQ(s.find_first_of(blanks), 0u);
    EXPECT_EQ(s.find_first_not_of(blanks), 2u);
    EXPECT_EQ(s.find_last_of(blanks), 6u);
    EXPECT_EQ(s.find_last_not_of(blanks), 5u);
    EXPECT_EQ(estring_view("abc").find_first_of(blanks), estring_view::npos);
    EXPECT_EQ(estring_view("  ").find_last_not_of(blanks), estring_view::npos);
    // The string_view overloads stay available next to the charset ones.
    EXPECT_EQ(s.find_first_of("c"), 5u);

    // Bytes from 0x80 up are negative where char is signed, so the set has to treat them as
    // unsigned to find them.
    constexpr charset high(std::string_view("\x80\xff", 2));
    EXPECT_EQ(estring_view("a\xff").find_first_of(high), 1u);
    EXPECT_FALSE(high.test('\x7f'));
}

std::vector<std::string> tokens(estring_view text, bool merge) {
    std::vector<std::string> out;
    // Each piece is copied into its own string, so the result does not depend on the text staying
    // alive.
    for (estring_view t : text.split(charset("."), merge)) out.emplace_back(t);
    return out;
}

TEST(EstringViewTest, SplitWithAndWithoutMerging) {
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens("1.2.3", true), (V{"1", "2", "3"}));
    EXPECT_EQ(tokens("..1..2.", true), (V{"1", "2"}));
    EXPECT_EQ(tokens("...", true), V{});
    EXPECT_EQ(tokens("", true), V{});
    // Without merging, each delimiter ends a piece, so two in a row and one at the end both give
    // an empty piece.
    EXPECT_EQ(tokens("1..2.", false), (V{"1", "", "2", ""}));
    EXPECT_EQ(tokens(".1", false), (V{"", "1"}));
    // Empty text gives no pieces at all, not one empty piece.
    EXPECT_EQ(tokens("", false), V{});

    auto walk = estring_view("a-b-c").split(charset("-"));
    estring_view t;
    ASSERT_TRUE(walk.next(t));
    EXPECT_EQ(t, "a");
    // The delimiter after "a" is already consumed and is not part of the rest.
    EXPECT_EQ(walk.remaining(), "b-c");
}

TEST(EstringTest, AppendsDecimalNumbers) {
    estring s("x");
    // Zero must still produce one digit.
    s.append(0);
    EXPECT_EQ(s, "x0");
    s = "x";
    s.append(1234);
    EXPECT_EQ(s, "x1234");
    s.clear();
    s.append(UINT64_MAX).append(-15).append(std::string("!"));
    EXPECT_EQ(s, "18446744073709551615-15!");
}

TEST(EstringTest, SharesViewHelpers) {
    estring s("42 rest");
    uint64_t v = 0;
    EXPECT_TRUE(s.to_uint64_check(&v));
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(s.find_first_of(charset(" ")), 2u);
    EXPECT_EQ(s.view().substr(3), "rest");
}

}  // namespace
