#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "keltan/common/alog.h"
#include "keltan/common/estring.h"
#include "tests/keltan/common/alog_test_util.h"

namespace {

TEST(LogFormatter, FormattedIntegers) {
    struct Case {
        ALogInteger value;
        const char* text;
    } cases[] = {
        {HEX(0), "0"},
        {HEX(255), "FF"},
        {HEX(0x7F1A2B3C4D50).width(16).padding('0'), "00007F1A2B3C4D50"},
        {HEX(UINT64_MAX).width(16).padding('0'), "FFFFFFFFFFFFFFFF"},
        {OCT(0644), "644"},
        {OCT(0755).width(6), "   755"},
        {BIN(5), "101"},
        {DEC(5).width(2).padding('0'), "05"},
        {DEC(12345).width(6).padding('0'), "012345"},
        {DEC(1234567).width(2).padding('0'), "1234567"},
        {DEC(-42), "-42"},
        {DEC(-42).width(6).padding('0'), "000-42"},  // padding goes left of the sign
        {DEC(0u), "0"},
        {DEC(1234567).thousands(), "1,234,567"},
        {DEC(-1234567).thousands(), "-1,234,567"},
        {DEC(123456).thousands(), "123,456"},
        {DEC(999).thousands(), "999"},
        {DEC(1234).thousands().width(8), "   1,234"},
        {DEC(INT64_MIN), "-9223372036854775808"},
        {DEC(UINT64_MAX), "18446744073709551615"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_pieces(c.value), std::string(c.text) + "\n") << c.text;
}

TEST(LogFormatter, PlainValues) {
    EXPECT_EQ(format_pieces(int8_t{-128}, ' ', uint8_t{255}, ' ', true, false), "-128 255 10\n");
    EXPECT_EQ(format_pieces(INT64_MIN, ' ', UINT64_MAX), "-9223372036854775808 18446744073709551615\n");
    EXPECT_EQ(format_pieces(short{-7}, ' ', 0u, ' ', 'x'), "-7 0 x\n");
    enum Plain { kSeven = 7 };
    enum class Scoped : uint8_t { kTwo = 2 };
    EXPECT_EQ(format_pieces(kSeven, Scoped::kTwo), "72\n");
    EXPECT_EQ(format_pieces(static_cast<void*>(nullptr)), "0000000000000000\n");
    EXPECT_EQ(format_pieces(reinterpret_cast<int*>(0xABC)), "0000000000000ABC\n");
}

TEST(LogFormatter, Texts) {
    std::string s = "std";
    std::string_view sv = "view";
    estring es = "est";
    const char* pc = "pchar";
    const char* null_pc = nullptr;
    char buffer[16] = "buf";  // the rest of the array is NULs
    EXPECT_EQ(format_pieces("lit", s, sv, es, estring_view(es), pc, null_pc, buffer),
              "litstdviewestestpcharbuf\n");
    EXPECT_EQ(format_pieces(ALogStringL{"abcdef", 3}, ALogStringPChar{"z"}), "abcz\n");
    // A default view has a null pointer; it prints nothing (and copies nothing).
    EXPECT_EQ(format_pieces("<", estring_view(), std::string_view(), ">"), "<>\n");
}

TEST(LogFormatter, FloatingPoint) {
    EXPECT_EQ(format_pieces(FP{1.5, -1, 2}), "1.50\n");
    EXPECT_EQ(format_pieces(FP{3.14159, 8, 3}), "   3.142\n");
    EXPECT_EQ(format_pieces(FP{1234.5, -1, -1, true}), "1.234500e+03\n");
}

TEST(LogFormatter, ErrnoAndNamedValues) {
    EXPECT_EQ(format_pieces(ERRNO(ENOENT)), "errno=2(No such file or directory)\n");
    errno = EACCES;
    EXPECT_EQ(format_pieces(ERRNO()), "errno=13(Permission denied)\n");
    const int fd = 7;
    EXPECT_EQ(format_pieces(NamedValue("fd", fd), NamedValue("path", "/x")), "[fd=7][path=/x]\n");
}

TEST(LogFormatter, MoveAndFill) {
    char text[16] = "42";
    char* end = move_and_fill(text, text + 2, 5, '0');
    EXPECT_EQ(std::string(text, end), "00042");
    EXPECT_EQ(move_and_fill(text, end, 3, ' '), end);  // already wider
}

// Room rules: whole pieces or nothing, and a line never exceeds 4094 bytes.
TEST(LogBufferRoom, PiecesThatDoNotFitAreLeftOutWhole) {
    const std::string filler(LogBuffer::kMaxLine - 20, 'a');
    // 20 bytes left: a 64-bit number needs 24, so it is skipped; the text fits.
    EXPECT_EQ(format_pieces(filler, uint64_t{1}, "short"), filler + "short\n");
    // A 4-byte number needs 12 and fits.
    EXPECT_EQ(format_pieces(filler, 12345, "|"), filler + "12345|\n");
    // A text longer than the room is skipped, a later shorter one still goes in.
    EXPECT_EQ(format_pieces(filler, std::string(21, 'b'), "tail"), filler + "tail\n");
}

TEST(LogBufferRoom, ExactFillLeavesNoRoomForTheNewline) {
    const std::string full(LogBuffer::kMaxLine, 'a');
    EXPECT_EQ(format_pieces(full), full);
    EXPECT_EQ(format_pieces(full, 'x', 1), full);
    EXPECT_EQ(format_pieces(std::string(LogBuffer::kMaxLine + 1, 'a')), "\n");
    const std::string almost(LogBuffer::kMaxLine - 1, 'a');
    EXPECT_EQ(format_pieces(almost), almost + "\n");
}

TEST(LogBufferRoom, FormattedNumbersStopAtTheEnd) {
    const std::string filler(LogBuffer::kMaxLine - 4, 'a');
    // Digit by digit while room remains; padding never passes the end.
    EXPECT_EQ(format_pieces(filler, HEX(0x12).width(16).padding('0')), filler + "0012");
    // "errno=" and the number need more room; the parentheses still fit.
    EXPECT_EQ(format_pieces(filler, ERRNO(ENOENT)), filler + "()\n");
}

}  // namespace
