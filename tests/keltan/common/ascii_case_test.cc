/*
 * Checks the ASCII case helpers, both the comparison that ignores case and the conversions to
 * lower and upper case. The inputs sit around 8-byte boundaries and around the edges of the letter
 * ranges, where folding a whole word at a time could go wrong.
 */
#include "keltan/common/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using keltan::iequals;
using keltan::stricmp_fast;

// Only the sign of a comparison is compared, since its size carries no meaning here.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(AsciiCaseTest, StricmpFoldsOnlyLetters) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // The last two rows put byte 0x80 at index 7 and at index 8, inside the first word and just
    // after it. It must rank above 'b', so bytes compare as unsigned.
    const Case cases[] = {
        {"Content-Type", "content-type", 0},
        // Word-at-a-time folding must cover the letters at both ends of the range.
        {"XYZ-HEADER-NAME", "xyz-header-name", 0},
        {"AZAZAZAZAZ", "azazazazaz", 0},
        {"abc", "ABCD", -1},
        {"ABCD", "abc", 1},
        {"", "", 0},
        {"", "a", -1},
        {"header-name-a", "HEADER-NAME-B", -1},
        {"abcdefgH", "ABCDEFGi", -1},
        // '[' (after 'Z') and '@' (before 'A') must not be folded.
        {"[", "{", -1},
        {"@@@@@@@@", "````````", -1},
        {"aaaaaaa\x80", "AAAAAAAb", 1},
        {"aaaaaaaa\x80", "AAAAAAAAb", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(stricmp_fast(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        // Swapping the operands must flip the sign, so each row covers both directions.
        EXPECT_EQ(sign(stricmp_fast(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
        EXPECT_EQ(iequals(c.a, c.b), c.expected == 0) << c.a << " vs " << c.b;
    }
}

TEST(AsciiCaseTest, ConvertsWordsAndTails) {
    // The 21 characters make two full words and a tail of five.
    const std::string mixed = "HEADER-XYZ az@[`{\x80\xc1Zz";
    for (size_t len : {size_t(1), size_t(7), size_t(8), size_t(9), mixed.size()}) {
        std::string src = mixed.substr(0, len);
        std::string lower, upper;
        for (char c : src) {
            lower += (c >= 'A' && c <= 'Z') ? c + 32 : c;
            upper += (c >= 'a' && c <= 'z') ? c - 32 : c;
        }
        char buf[64];
        // Building a string from buf relies on the conversion writing a terminator after len
        // bytes, so the target needs len + 1.
        keltan::tolower_fast(buf, src.data(), len);
        EXPECT_EQ(std::string(buf), lower);
        keltan::toupper_fast(buf, src.data(), len);
        EXPECT_EQ(std::string(buf), upper);
    }
}

TEST(AsciiCaseTest, ConvertsInPlaceAndByTerminator) {
    char text[] = "HEADER-XYZ";
    keltan::tolower_fast(text, text);
    EXPECT_STREQ(text, "header-xyz");
    // The terminator lands at index 3 and cuts the text to "HEA".
    keltan::toupper_fast(text, text, 3);
    EXPECT_STREQ(text, "HEA");
}

}  // namespace
