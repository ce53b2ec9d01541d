/*
 * Checks Base64 in both directions against fixed pairs, malformed text and a round trip over all
 * byte values.
 */
#include "keltan/net/base64.h"

#include <gtest/gtest.h>

namespace keltan::net {
namespace {

TEST(Base64, EncodesAndDecodesEveryTail) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, coded] : cases) {
        // Old content shows that encoding replaces the string instead of appending.
        std::string out = "leftover";
        Base64Encode(plain, out);
        EXPECT_EQ(out, coded);
        // Decoding refuses empty text, so the empty pair is checked one way only.
        if (coded.empty()) continue;
        std::string back;
        EXPECT_TRUE(Base64Decode(coded, back));
        EXPECT_EQ(back, plain);
    }
}

TEST(Base64, RejectsMalformedText) {
    // Covers lengths that are not a multiple of four, padding too early or too long, and bytes
    // outside the alphabet.
    for (const char* bad : {"", "Zm9", "Zm9vY", "Z=9v", "Zm=v", "=m9v", "Zm9v====", "Zm9*", "Zg=\xff"}) {
        std::string out;
        EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    // 256 is 85 * 3 + 1, so the text also ends in padding.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string coded, back;
    Base64Encode(all, coded);
    ASSERT_TRUE(Base64Decode(coded, back));
    EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace keltan::net
