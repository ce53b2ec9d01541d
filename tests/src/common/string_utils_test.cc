/*
 * Runs tables of inputs and exact results through the text helpers for byte sizes, splitting,
 * trimming and escaping. Malformed sizes have to be refused rather than partly read, and the
 * pieces of a split are views into the caller's text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/common/utils.h"

namespace {

TEST(ParseBytesString, Grammar) {
    const struct {
        const char* text;
        // nullopt marks a refusal, which keeps it apart from a valid 0 such as "0P". The largest P
        // value is 16383: 16384 * 2^50 is 2^64, one more than uint64_t holds, and is refused
        // instead of wrapping to 0.
        std::optional<uint64_t> bytes;
    } cases[] = {
        {" \t8M \n", 8388608},
        {"8 M", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"0x10", std::nullopt},
        {"0P", 0},
        {"16384P", std::nullopt},
        {"16383P", 16383ull << 50},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"1KiBB", std::nullopt},
        {"B", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"10b", 10},
        {"10B", 10},
        {"42", 42},
        {"1K", 1024},
        {"1KB", 1024},
        {"1kb", 1024},
        {"1Ki", 1024},
        {"1KiB", 1024},
        {"1kib", 1024},
        {"3m", 3ull << 20},
        {"2G", 2ull << 30},
        {"2Ti", 2ull << 40},
        {"1pB", 1ull << 50},
        {"1iB", std::nullopt},
        {"1bB", std::nullopt},
        {"1X", std::nullopt},
        {"1KK", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bytes_string(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(SplitString, Pieces) {
    using V = std::vector<std::string_view>;
    // Empty text gives one empty piece, but none when the delimiter is empty too. Matches are
    // taken from the left without overlap: "aaa" split at "aa" leaves "" and "a".
    const struct {
        const char* text;
        const char* delimiter;
        V pieces;
    } cases[] = {
        {"k=v", ",", {"k=v"}},
        {"", ",", {""}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",a", ",", {"", "a"}},
        {"ab", "abc", {"ab"}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        {"aaa", "aa", {"", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_string(c.text, c.delimiter), c.pieces) << c.text;
}

TEST(SplitString, PiecesPointIntoTheText) {
    const std::string text = "x,y";
    const auto pieces = split_string(text, ",");
    ASSERT_EQ(pieces.size(), 2u);
    // 'y' is at offset 2 of "x,y". As the pieces are not copies, the text has to outlive them.
    EXPECT_EQ(pieces[1].data(), text.data() + 2);
}

TEST(TrimStringView, BothEnds) {
    EXPECT_EQ(trim_string_view(" \t\r\n\v\fa b \n", is_white_space), "a b");
    EXPECT_EQ(trim_string_view(" \t ", is_white_space), "");
    EXPECT_EQ(trim_string_view("//a/b//", [](char c) { return c == '/'; }), "a/b");
    // This byte is negative where char is signed, and still must not count as white space.
    EXPECT_FALSE(is_white_space('\xa0'));
}

// Shown on one line of a terminal, whatever the text holds.
TEST(EscapeControlChars, EveryControlByteBecomesVisibleText) {
    const struct {
        // A std::string because a row may hold a NUL; the explicit length 2 keeps "\0z" whole.
        // Bytes of UTF-8 letters such as ü pass unchanged.
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text/ü", "plain text/ü"},
        {"a\nHost: evil\r\n", "a\\nHost: evil\\r\\n"},
        {"\t\x1b[2J\x7f", "\\t\\x1b[2J\\x7f"},
        {std::string("\0z", 2), "\\x00z"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.text), c.shown) << c.shown;
}

}  // namespace
