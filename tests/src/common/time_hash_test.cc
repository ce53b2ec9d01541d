/*
 * Checks the time parser, the text form of a 128-bit hash and the reading of resident memory. The
 * hash is tested twice: against fixed digests, which show any change in the output, and by
 * decoding a digest and comparing its bytes with farmhash's Fingerprint128.
 */
#include <farmhash.h>
#include <gtest/gtest.h>

#include <string>

#include "keltan/net/base64.h"
#include "src/common/utils.h"

namespace {

TEST(ParseIso8601Time, Cases) {
    const struct {
        std::string text;
        // 0 is also the result for refused text, so a caller cannot tell the epoch itself from a
        // failure.
        time_t seconds;
    } cases[] = {
        {"2024-05-07T11:04:05Z", 1715079845},
        {"2024-05-07T11:04:05Z and more", 1715079845},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-07T11:04:05", 0},  // 19 characters, though it would parse
        {"2024-05-07 11:04:05Z", 0},
        {"not a time at all...", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso8601_time(c.text), c.seconds) << c.text;
    // Only the view's characters are read.
    const std::string longer = "2024-05-07T11:04:05Z";
    // The view ends before the 'Z', which still follows in memory; a parser that ran past the view
    // would find it and return a time.
    EXPECT_EQ(parse_iso8601_time(std::string_view(longer).substr(0, 19)), 0);
}

TEST(Cityhash128Base64url, GoldenDigests) {
    const struct {
        const char *text, *digest;
    } cases[] = {
        {"", "K5rAZPyd8D0pHuWSw0C1PA"},
        {"bucket/dir/file.bin", "iKkFnuat__wew_sX_DUvLg"},
        {"zel://bucket/a/very/long/object/name/that/crosses/sixty/four/bytes/of/"
         "input.dat",
         "xvO7J7UK9vHjF6X57XXxvw"},
    };
    for (const auto& c : cases) EXPECT_EQ(cityhash128_base64url(c.text), c.digest) << c.text;
}

// Low 64 bits first, each half little-endian, in URL-safe Base64 without
// padding.
TEST(Cityhash128Base64url, ByteLayoutAndAlphabet) {
    for (const std::string& text : {std::string("a"), std::string("bucket/object"), std::string(1000, 'z')}) {
        const std::string digest = cityhash128_base64url(text);
        ASSERT_EQ(digest.size(), 22u);
        EXPECT_EQ(
            digest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        // 16 bytes are five groups of three and one byte over, hence 22 characters and two of
        // padding. The decoder gets the padding and the standard '+' and '/' back.
        std::string standard = digest + "==";
        for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
        std::string bytes;
        ASSERT_TRUE(keltan::net::Base64Decode(standard, bytes));
        ASSERT_EQ(bytes.size(), 16u);
        const auto h = util::Fingerprint128(text.data(), text.size());
        // Shifting by 8 * i picks byte i from the low end: bytes 0 to 7 come from the low half, 8
        // to 15 from the high one.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(bytes[i]), (util::Uint128Low64(h) >> (8 * i)) & 0xff);
            EXPECT_EQ(static_cast<unsigned char>(bytes[8 + i]), (util::Uint128High64(h) >> (8 * i)) & 0xff);
        }
    }
}

TEST(PhysicalMemory, ResidentSetSizeIsPositive) {
    const long kib = get_physical_memory_KiB();
    EXPECT_GT(kib, 100);
    // The bound is in KiB: 64 * 2^20 KiB is 64 GiB.
    EXPECT_LT(kib, 64L << 20);
}

}  // namespace
