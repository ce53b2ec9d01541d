/*
 * Tests a header set that keeps its text and a sorted index of it in one region supplied by the
 * caller. Text stays in the order of insertion, while lookup and iteration go through the index,
 * ordered by name without regard to case. Headers get in either by insert() or by parse() over
 * bytes that are already in the region. Much of the checking is on refusals: an insert, append or
 * host change that can't be done has to leave the text as it was.
 */
#include "keltan/net/http/headers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace keltan::net::http {
namespace {

// A header set over its own region, with the text checked against the bytes.
struct HeaderRegion {
    // The order of the members matters: bytes is built first, so its data pointer is valid when
    // headers receives it.
    explicit HeaderRegion(size_t capacity) : bytes(capacity), headers(bytes.data(), capacity) {}
    std::string text() const { return std::string(headers.buf(), headers.size()); }

    std::vector<char> bytes;
    Headers headers;
};

// A region whose first `text.size()` bytes hold received header lines.
struct ParsedRegion : HeaderRegion {
    // The text has to fit in capacity, as the copy has no bound of its own. The third argument of
    // reset() says how many bytes are text; they are not indexed until the test calls parse().
    explicit ParsedRegion(const std::string& text, size_t capacity = 1024) : HeaderRegion(capacity) {
        memcpy(bytes.data(), text.data(), text.size());
        headers.reset(bytes.data(), capacity, text.size());
    }
};

// Gives the names in index order, which is usually not the order of the lines in text().
std::vector<std::string> names(const HeadersBase& headers) {
    std::vector<std::string> out;
    for (auto it = headers.begin(); it != headers.end(); ++it) out.emplace_back(it.name());
    return out;
}

TEST(Headers, InsertWritesLinesAndFindsNamesIgnoringCase) {
    HeaderRegion r(256);
    ASSERT_EQ(r.headers.insert("content-type", "text/plain"), 0);
    ASSERT_EQ(r.headers.insert("Host", "h"), 0);
    ASSERT_EQ(r.headers.insert("Accept", "*/*"), 0);
    EXPECT_EQ(r.text(), "content-type: text/plain\r\nHost: h\r\nAccept: */*\r\n");
    EXPECT_EQ(r.headers.get_value("Content-Type"), "text/plain");
    EXPECT_EQ(r.headers.get_value("HOST"), "h");
    // A missing name gives the same empty value as a header with nothing after its colon. Only
    // find() tells the two apart.
    EXPECT_EQ(r.headers.get_value("Missing"), "");
    EXPECT_EQ(r.headers.find("Missing"), r.headers.end());
    // Sorted without case, "content-type" falls between the others. A plain byte comparison would
    // put it last, since lowercase letters come after uppercase ones.
    EXPECT_EQ(names(r.headers), (std::vector<std::string>{"Accept", "content-type", "Host"}));
}

TEST(Headers, ExistingNameIsRefusedWithoutChange) {
    HeaderRegion r(256);
    ASSERT_EQ(r.headers.insert("X-A", "1"), 0);
    std::string before = r.text();
    errno = 0;
    // The refusal is told by the return value alone and errno stays untouched, unlike the failures
    // that return -1 and set errno.
    EXPECT_EQ(r.headers.insert("x-a", "2"), -EEXIST);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(r.text(), before);
    EXPECT_EQ(r.headers.kv_size(), 1);
}

TEST(Headers, DuplicatesWhenAllowedFindTheLaterOne) {
    HeaderRegion r(256);
    ASSERT_EQ(r.headers.insert("X-A", "first"), 0);
    ASSERT_EQ(r.headers.insert("X-B", "b"), 0);
    // The third argument allows a second header of the same name. Both lines stay, and the later
    // one comes first in the equal range.
    ASSERT_EQ(r.headers.insert("X-A", "second", 1), 0);
    EXPECT_EQ(r.headers.get_value("x-a"), "second");
    auto [lo, hi] = r.headers.equal_range("X-A");
    EXPECT_EQ(hi.position() - lo.position(), 2);
    EXPECT_EQ(lo.value(), "second");
}

TEST(Headers, InsertNeedsRoomForLineAndEntry) {
    // "A: BC\r\n" and one 8-byte entry: 15 bytes exactly.
    HeaderRegion exact(15);
    EXPECT_EQ(exact.headers.insert("A", "BC"), 0);
    EXPECT_EQ(exact.headers.get_value("a"), "BC");

    // With one byte less neither part may be written: a line without its entry could not be found,
    // and an entry without its line would point at nothing.
    HeaderRegion short_by_one(14);
    errno = 0;
    EXPECT_EQ(short_by_one.headers.insert("A", "BC"), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(short_by_one.headers.size(), 0);
    EXPECT_EQ(short_by_one.headers.kv_size(), 0);
}

TEST(Headers, ValueAppendGrowsTheLatestInsert) {
    HeaderRegion r(64);
    EXPECT_FALSE(r.headers.value_append("x"));
    ASSERT_EQ(r.headers.insert("B", "1"), 0);
    // "A" is inserted last but sorts first. The append must go by insertion, because only the last
    // line of the text can grow without moving another one.
    ASSERT_EQ(r.headers.insert("A", "2"), 0);
    EXPECT_TRUE(r.headers.value_append(", 3"));
    EXPECT_EQ(r.headers.get_value("A"), "2, 3");
    EXPECT_EQ(r.headers.get_value("B"), "1");
    EXPECT_EQ(r.text(), "B: 1\r\nA: 2, 3\r\n");

    // 64 more bytes can't fit in a 64-byte region that already holds two lines, so the value stays
    // "2, 3".
    std::string too_long(64, 'x');
    errno = 0;
    EXPECT_FALSE(r.headers.value_append(too_long));
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(r.headers.get_value("A"), "2, 3");
}

TEST(Headers, ParseSkipsLeadingBlanksAndKeepsTrailingOnes) {
    ParsedRegion r("Content-Length:   42  \r\n\r\n");
    ASSERT_EQ(r.headers.parse(), 0);
    EXPECT_EQ(r.headers.get_value("content-length"), "42  ");
    // The number ends at the first character that is no digit, so the two blanks kept in the value
    // do no harm.
    EXPECT_EQ(r.headers.content_length(), 42u);
}

TEST(Headers, ParseStopsAtTheBlankLine) {
    ParsedRegion r(
        "Server: zel\r\nETag: \"abc\"\r\nx-zel-request-id: 7\r\nEmpty:\r\n\r\nBody: not a header\r\n");
    ASSERT_EQ(r.headers.parse(), 0);
    // "Empty" comes before "ETag" because m sorts before t once case is ignored; by bytes it would
    // be the other way round.
    EXPECT_EQ(names(r.headers), (std::vector<std::string>{"Empty", "ETag", "Server", "x-zel-request-id"}));
    EXPECT_EQ(r.headers.get_value("etag"), "\"abc\"");
    EXPECT_EQ(r.headers.get_value("Empty"), "");
    EXPECT_EQ(r.headers.find("Body"), r.headers.end());
}

TEST(Headers, ParseOfAnEmptyBlockAddsNothing) {
    // The block starts with the blank line, so it ends at once and "A: b" counts as what follows
    // the headers.
    ParsedRegion r("\r\nA: b\r\n");
    ASSERT_EQ(r.headers.parse(), 0);
    EXPECT_EQ(r.headers.kv_size(), 0);
}

TEST(Headers, ParsePassesOverLinesWithoutColon) {
    ParsedRegion r("garbage line\r\nA: 1\r\n\r\n");
    ASSERT_EQ(r.headers.parse(), 0);
    EXPECT_EQ(names(r.headers), (std::vector<std::string>{"A"}));
}

TEST(Headers, ParseFailsWhenTheIndexDoesNotFit) {
    std::string text = "A: 1\r\nB: 2\r\n\r\n";
    // The text is 14 bytes in a region of 24. The 10 left hold one 8-byte entry, while two would
    // need 16.
    ParsedRegion r(text, text.size() + 10);  // room for one entry, not two
    errno = 0;
    EXPECT_EQ(r.headers.parse(), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(Headers, ContentLength) {
    // Leading digits are read and the rest is ignored: "12abc" gives 12 and "abc" gives 0. The
    // largest 64-bit value still fits; one more gives 0 with the overflow flag set. A length of 0
    // can therefore mean zero, absent, no number or too large, and the flag singles out the last.
    struct {
        const char* value;
        uint64_t length;
        bool overflows;
    } cases[] = {
        {"abc", 0, false},
        {"12abc", 12, false},
        {"18446744073709551615", UINT64_MAX, false},
        {"18446744073709551616", 0, true},
        {"99999999999999999999999", 0, true},
    };
    for (auto& c : cases) {
        HeaderRegion r(256);
        ASSERT_EQ(r.headers.insert("Content-Length", c.value), 0);
        EXPECT_EQ(r.headers.content_length(), c.length) << c.value;
        EXPECT_EQ(r.headers.content_length_overflows(), c.overflows) << c.value;
    }
    HeaderRegion none(64);
    EXPECT_EQ(none.headers.content_length(), 0u);
    EXPECT_FALSE(none.headers.content_length_overflows());
}

TEST(Headers, Range) {
    // Converts to the largest 64-bit value, which marks a side of the range that was not given. In
    // "bytes=-500" that is the start, and 500 counts from the end.
    const uint64_t none = -1;
    struct {
        const char* value;
        std::pair<uint64_t, uint64_t> range;
    } cases[] = {
        {"bytes=0-99", {0, 99}},
        {"bytes=100-", {100, none}},
        {"bytes=-500", {none, 500}},
        {"bytes=100", {100, 0}},
    };
    for (auto& c : cases) {
        HeaderRegion r(256);
        ASSERT_EQ(r.headers.insert("Range", c.value), 0);
        EXPECT_EQ(r.headers.range(), c.range) << c.value;
    }
    // Without the header the range runs from 0 with an open end, the same as "bytes=0-".
    HeaderRegion absent(64);
    EXPECT_EQ(absent.headers.range(), std::make_pair(uint64_t{0}, none));
}

// The region of a request: Host first, the start line before it.
struct RequestRegion : HeaderRegion {
    // Free bytes in front of the headers. They let reset_host() move the text towards the front,
    // as it does with a delta of -5.
    static constexpr size_t kLine = 20;
    RequestRegion() : HeaderRegion(512) {
        // The capacity shrinks by the same 20 bytes, to 492, so the region still ends where bytes
        // ends.
        headers.reset(bytes.data() + kLine, bytes.size() - kLine);
        headers.insert("Host", "h");
        headers.insert("X-Long-Header-Name", "value one");
        headers.insert("Accept", "*/*");
        headers.insert("Content-Length", "5");
    }
};

TEST(Headers, ResetHostMovesTheTextAndKeepsEveryHeader) {
    // The delta is how far the start of the headers moves, as when a start line grows or shrinks.
    // The new host is 22 bytes longer than "h", so the lines after Host move by 29, 22 and 17
    // bytes in the three passes. The lookups below show that the index has followed them.
    for (int delta : {7, 0, -5}) {
        RequestRegion r;
        char* old_buf = r.headers.buf();
        ASSERT_EQ(r.headers.reset_host(delta, "a-much-longer-host:8080"), 0) << delta;
        EXPECT_EQ(r.headers.buf(), old_buf + delta);
        EXPECT_EQ(r.headers.get_value("host"), "a-much-longer-host:8080");
        EXPECT_EQ(r.headers.get_value("x-long-header-name"), "value one");
        EXPECT_EQ(r.headers.get_value("accept"), "*/*");
        EXPECT_EQ(r.headers.content_length(), 5u);
        EXPECT_EQ(r.text(),
                  "Host: a-much-longer-host:8080\r\nX-Long-Header-Name: value one\r\nAccept: */*\r\n"
                  "Content-Length: 5\r\n");
    }
}

TEST(Headers, ResetHostWithoutRoomChangesNothing) {
    RequestRegion r;
    std::string before = r.text();
    errno = 0;
    // 500 bytes of host alone exceed the 492 of the region, and this has to be noticed before
    // anything is moved.
    EXPECT_EQ(r.headers.reset_host(0, std::string(500, 'h')), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(r.text(), before);
    EXPECT_EQ(r.headers.get_value("Host"), "h");
}

// A CR or LF anywhere would end the line and start a header of whoever
// chose the text: nothing is written and nothing is indexed.
TEST(Headers, ALineBreakInANameOrValueIsRefusedWithoutChange) {
    // A pair of CR and LF, a lone LF and a lone CR are each refused, in the middle or at the end,
    // and in names as well as in values.
    const std::pair<std::string, std::string> inserts[] = {
        {"X-Id", "idx\r\nX-Injected: yes"},
        {"X-Id", "idx\nX-Injected: yes"},
        {"X-Id", "idx\r"},
        {"X-Injected: yes\r\nX-Id", "v"},
        {"X-Id\n", "v"},
    };
    for (const auto& [name, value] : inserts) {
        RequestRegion r;
        const std::string before = r.text();
        errno = 0;
        EXPECT_EQ(r.headers.insert(name, value), -1) << name << value;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r.text(), before);
        // The four headers that RequestRegion puts in, with none added.
        EXPECT_EQ(r.headers.kv_size(), 4);
    }
    RequestRegion appended;
    // Makes X-Last the latest insert, so that the append is aimed at it and not at Content-Length.
    ASSERT_EQ(appended.headers.insert("X-Last", "a"), 0);
    const std::string before = appended.text();
    EXPECT_FALSE(appended.headers.value_append("b\r\nX-Injected: yes"));
    EXPECT_EQ(appended.text(), before);
    RequestRegion moved;
    EXPECT_EQ(moved.headers.reset_host(0, "h\r\nX-Injected: yes"), -1);
    EXPECT_EQ(moved.headers.get_value("Host"), "h");
}

}  // namespace
}  // namespace keltan::net::http
