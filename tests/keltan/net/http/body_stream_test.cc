/*
 * Tests the streams that carry an HTTP message body over a connection: reading and writing by
 * declared size, and reading and writing in chunks. ScriptedStream plays the connection, handing
 * out prepared segments and recording what is written. Readers first use the bytes that came with
 * the head and then the connection, and must leave the next response unread. close() tells whether
 * the connection can serve another message: 0 if the body was finished properly, -1 if not.
 */
#include "keltan/net/http/body_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tests/keltan/net/http/scripted_stream.h"

namespace keltan::net::http {
namespace {

using testing::ScriptedStream;

// Bytes that arrived with the head, in a buffer as large as a decoding
// window (the chunked reader decodes in place).
struct Prefetched {
    // The vector has the full window size from the start, so the reader has room behind the few
    // bytes copied in.
    explicit Prefetched(const std::string& bytes) : window(ChunkedBodyReadStream::kWindowSize) {
        std::copy(bytes.begin(), bytes.end(), window.begin());
        size = bytes.size();
    }
    // Covers only the filled part and points into window, so this object must outlive the body
    // reading from it.
    std::span<char> span() { return {window.data(), size}; }

    std::vector<char> window;
    size_t size;
};

std::string read_some(IStream& body, size_t count) {
    std::string out(count, '\0');
    ssize_t r = body.read(out.data(), count);
    // An error gives an empty string just like the end of the body. Tests that must tell them
    // apart call read() directly.
    out.resize(r < 0 ? 0 : r);
    return out;
}

std::string read_all(IStream& body) {
    std::string out;
    for (;;) {
        // Seven bytes at a time make the reader stop and resume in the middle of chunks and
        // segments.
        std::string piece = read_some(body, 7);
        if (piece.empty()) return out;
        out += piece;
    }
}

TEST(BodyReadStream, ServesPrefetchedBytesFirst) {
    ScriptedStream peer({"567890", "next response"});
    Prefetched pre("1234");
    // Ten bytes are declared: four prefetched and six from the connection. One read joins both and
    // stops there, although 100 were asked for.
    BodyReadStream body(&peer, pre.span(), 10);
    EXPECT_EQ(read_some(body, 100), "1234567890");
    EXPECT_EQ(read_some(body, 100), "");
    EXPECT_EQ(body.close(), 0);
    EXPECT_EQ(peer.unread(), 13u);  // the next response stays on the connection
}

TEST(BodyReadStream, ReadvFillsEntriesInOrder) {
    ScriptedStream peer({"cdef", "gh"});
    Prefetched pre("ab");
    BodyReadStream body(&peer, pre.span(), 7);
    char x[3], y[10];
    iovec iov[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
    // Two prefetched bytes and five from the connection. x takes "abc" and y "defg", while the
    // final "h" lies beyond the size.
    EXPECT_EQ(body.readv(iov, 2), 7);
    EXPECT_EQ(std::string(x, 3) + std::string(y, 4), "abcdefg");
}

TEST(BodyReadStream, CloseDrainsOnlyASmallRest) {
    std::string body_bytes(10000, 'b');
    {
        ScriptedStream peer({body_bytes});
        BodyReadStream body(&peer, {}, body_bytes.size());
        read_some(body, 1000);
        EXPECT_EQ(body.close(), -1);  // 9000 left: not worth draining
    }
    {
        ScriptedStream peer({body_bytes, "next"});
        BodyReadStream body(&peer, {}, body_bytes.size());
        read_some(body, 7000);
        // The remaining 3000 bytes are read and dropped, which leaves just the four bytes of
        // "next" on the connection.
        EXPECT_EQ(body.close(), 0);
        EXPECT_EQ(peer.unread(), 4u);
    }
    {
        ScriptedStream peer({std::string(100, 'b')});  // ends 2900 bytes early
        BodyReadStream body(&peer, {}, 3000);
        // The rest is small enough to drain, but the connection ends after 100 of 3000 bytes.
        EXPECT_EQ(body.close(), -1);
    }
}

TEST(BodyReadStream, UntilCloseReadsToTheEnd) {
    ScriptedStream peer({"abc", "def"});
    // Size -1 means the body lasts until the connection ends. There is no known rest to drain, so
    // close() succeeds even before reading, and reading still works afterwards.
    BodyReadStream body(&peer, {}, -1);
    EXPECT_EQ(body.close(), 0);
    EXPECT_EQ(read_all(body), "abcdef");
    EXPECT_EQ(body.close(), 0);
}

TEST(BodyReadStream, ConnectionEndingEarlyIsAnError) {
    ScriptedStream peer({"abc"});
    BodyReadStream body(&peer, {}, 10);
    // Bytes that did arrive are delivered first as a short read. The error comes with the next
    // call, so a cut body cannot pass for a complete one.
    EXPECT_EQ(read_some(body, 100), "abc");
    char c;
    // Cleared so that a value left from earlier cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(body.read(&c, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(BodyReadStream, WritingFails) {
    ScriptedStream peer;
    BodyReadStream body(&peer, {}, 1);
    errno = 0;
    EXPECT_EQ(body.write("x", 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(peer.written, "");
}

// Chunked bodies split into the segments in which they arrive; the first
// segment came with the head.
struct ChunkedCase {
    const char* name;
    std::vector<std::string> segments;
    std::string body;
};

class ChunkedRead : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedRead, DecodesWhereverTheReadsSplit) {
    const ChunkedCase& c = GetParam();
    // The first segment becomes the prefetched bytes, and the others arrive one by one from the
    // scripted connection.
    std::vector<std::string> rest(c.segments.begin() + 1, c.segments.end());
    rest.push_back("HTTP/1.1 200 OK\r\n");  // the next response on the connection
    ScriptedStream peer(rest);
    Prefetched pre(c.segments[0]);
    ChunkedBodyReadStream body(&peer, pre.span());
    EXPECT_EQ(read_all(body), c.body);
    // Reading again after the end must not run into the response that follows.
    EXPECT_EQ(read_some(body, 10), "");
    EXPECT_EQ(body.close(), 0);
    EXPECT_FALSE(peer.closed);
}

// Sizes are hexadecimal: 1a is 26, A is 10 and 2710 is 10000, which arrives as 3000 + 7000 bytes.
// The splits fall between CR and LF, inside data and before the final empty line, so the decoder
// has to keep its state between reads.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedRead,
    ::testing::Values(
        ChunkedCase{"OneRead", {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"}, "Wikipedia"},
        ChunkedCase{"AllFromTheConnection", {"", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"}, "Wikipedia"},
        ChunkedCase{
            "SplitInsideLines", {"4\r", "\nWi", "ki\r\n5", "\r\npedia\r", "\n0\r\n", "\r\n"}, "Wikipedia"},
        ChunkedCase{"LastLineEndArrivesLater", {"3\r\nabc\r\n0\r\n", "\r\n"}, "abc"},
        ChunkedCase{
            "Extension", {"1a;name=value\r\n", std::string(26, 'x') + "\r\n0\r\n\r\n"}, std::string(26, 'x')},
        ChunkedCase{"UpperCaseHex", {"A\r\n0123456789\r\n0\r\n\r\n"}, "0123456789"},
        ChunkedCase{"ChunkLargerThanTheWindow",
                    {"2710\r\n" + std::string(3000, 'y'), std::string(7000, 'y') + "\r\n0\r\n\r\n"},
                    std::string(10000, 'y')},
        ChunkedCase{"EmptyBody", {"0\r\n\r\n"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ChunkedBodyReadStream, ClosedBeforeTheLastChunkIsNotClean) {
    ScriptedStream peer({"5\r\nab"});
    Prefetched pre("");
    ChunkedBodyReadStream body(&peer, pre.span());
    EXPECT_EQ(read_some(body, 1), "a");
    // Four bytes of the chunk and the closing chunk are still missing, so the connection cannot be
    // reused.
    EXPECT_EQ(body.close(), -1);
}

TEST(ChunkedBodyReadStream, ConnectionEndingInsideTheBodyIsAnError) {
    struct {
        const char* stream;
        // In the second case the first read asks for exactly the three bytes of the good chunk, so
        // the torn size line is met only by the read after it.
        size_t first_read;
        const char* first;
    } cases[] = {
        {"5\r\nab", 100, "ab"},       // inside a chunk's data
        {"3\r\nabc\r\n1", 3, "abc"},  // inside a size line
    };
    for (auto& c : cases) {
        ScriptedStream peer({c.stream});
        Prefetched pre("");
        ChunkedBodyReadStream body(&peer, pre.span());
        EXPECT_EQ(read_some(body, c.first_read), c.first);
        char byte;
        EXPECT_EQ(body.read(&byte, 1), -1) << c.stream;
        EXPECT_EQ(body.close(), -1) << c.stream;
    }
}

TEST(ChunkedBodyReadStream, MalformedSizeLinesAreErrorsNotTheEnd) {
    // Covers characters that are not hexadecimal digits, before or after valid ones, a sign, a 0x
    // prefix and a value too large for 64 bits. None may be taken for size 0, which would look
    // like a proper end.
    const std::string bad_lines[] = {
        "zz\r\n", "g1\r\n", "1g\r\n", "-1\r\n", "0x10\r\n", "10000000000000000\r\n",  // 2^64
    };
    for (const auto& line : bad_lines) {
        ScriptedStream peer({"3\r\nabc\r\n" + line + "more data\r\n0\r\n\r\n"});
        Prefetched pre("");
        ChunkedBodyReadStream body(&peer, pre.span());
        char buf[64];
        errno = 0;
        // A decoder may look ahead and fail at once, or deliver "abc" first and fail on the second
        // read. Both are accepted.
        ssize_t first = body.read(buf, sizeof(buf));
        ssize_t second = body.read(buf, sizeof(buf));
        // The good chunk may come before the error, but the body never ends.
        EXPECT_TRUE(first == -1 || second == -1) << line;
        EXPECT_EQ(errno, EBADMSG) << line;
        EXPECT_EQ(body.close(), -1) << line;
    }
}

TEST(ChunkedBodyReadStream, SizeLineLongerThanTheWindowIsAnError) {
    // The size itself is valid. The extension of 5000 characters makes the line too long to be
    // held whole.
    ScriptedStream peer({"1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n"});
    Prefetched pre("");
    ChunkedBodyReadStream body(&peer, pre.span());
    char c;
    errno = 0;
    EXPECT_EQ(body.read(&c, 1), -1);
    EXPECT_EQ(errno, EBADMSG);
}

TEST(ChunkedBodyReadStream, MissingFinalLineEndClosesTheConnection) {
    ScriptedStream peer({"3\r\nabc\r\n0\r\n"});
    Prefetched pre("");
    ChunkedBodyReadStream body(&peer, pre.span());
    EXPECT_EQ(read_all(body), "abc");
    // The last chunk was seen, so the caller gets the whole body, but without the final empty line
    // the start of the next response is uncertain and the connection is given up.
    EXPECT_TRUE(peer.closed);
}

TEST(BodyWriteStream, DropsBytesBeyondTheDeclaredSize) {
    ScriptedStream peer;
    BodyWriteStream body(&peer, 5);
    // The return value counts only what fits. Once the size is used up, further writes return 0
    // and send nothing, which keeps extra bytes from being read as part of the next message.
    EXPECT_EQ(body.write("12345678", 8), 5);
    EXPECT_EQ(body.write("9", 1), 0);
    EXPECT_EQ(peer.written, "12345");

    ScriptedStream vpeer;
    BodyWriteStream vbody(&vpeer, 5);
    char a[] = "abc", b[] = "defg";
    iovec iov[2] = {{a, 3}, {b, 4}};
    // The entries hold 3 + 4 bytes and 5 are allowed, so the second is cut to "de". The cut must
    // be made on a copy.
    EXPECT_EQ(vbody.writev(iov, 2), 5);
    EXPECT_EQ(vpeer.written, "abcde");
    EXPECT_EQ(iov[1].iov_len, 4u);  // the caller's vector is left alone
}

TEST(BodyWriteStream, ShortWriteFails) {
    ScriptedStream peer;
    // The peer takes three of the five bytes. A partial count would hide that the connection is
    // broken, so -1 is expected.
    peer.write_limit = 3;
    BodyWriteStream body(&peer, 10);
    EXPECT_EQ(body.write("12345", 5), -1);
}

TEST(BodyWriteStream, ReadingFailsAndTimeoutIsTheConnections) {
    ScriptedStream peer;
    BodyWriteStream body(&peer, 1);
    char c;
    errno = 0;
    EXPECT_EQ(body.read(&c, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    // The stream keeps no timeout of its own. Setting it changes the connection, and reading it
    // gives the connection's value.
    body.timeout(1234);
    EXPECT_EQ(peer.timeout_us, 1234u);
    EXPECT_EQ(body.timeout(), 1234u);
}

TEST(ChunkedBodyWriteStream, EachWriteIsOneChunk) {
    ScriptedStream peer;
    {
        ChunkedBodyWriteStream body(&peer);
        std::string data(300, 'd');
        EXPECT_EQ(body.write(data.data(), data.size()), 300);
        // 300 is 12c in hexadecimal.
        EXPECT_EQ(peer.written, "12c\r\n" + data + "\r\n");
        char a[] = "ab", b[] = "c";
        iovec iov[2] = {{a, 2}, {b, 1}};
        peer.written.clear();
        // Both entries go into one chunk of 2 + 1 bytes, not one chunk each.
        EXPECT_EQ(body.writev(iov, 2), 3);
        EXPECT_EQ(peer.written, "3\r\nabc\r\n");
        // Cleared before the scope ends, so what is found afterwards comes from the destructor
        // alone.
        peer.written.clear();
    }
    EXPECT_EQ(peer.written, "0\r\n\r\n");  // destruction ends the body
}

TEST(ChunkedBodyWriteStream, LastChunkIsSentOnce) {
    // Ends the body in the given way, closes it again and lets the destructor run. The output is
    // taken after the inner block so that all three have had their chance to send a second last
    // chunk.
    auto ended_by = [](auto end_body) {
        ScriptedStream peer;
        {
            ChunkedBodyWriteStream body(&peer);
            body.write("x", 1);
            end_body(body);
            EXPECT_EQ(body.close(), 0);
        }
        return peer.written;
    };
    const std::string expected = "1\r\nx\r\n0\r\n\r\n";
    // A write of zero bytes ends the body, because a chunk of size 0 is the end mark in this
    // format.
    EXPECT_EQ(ended_by([](auto& body) { EXPECT_EQ(body.write(nullptr, 0), 0); }), expected);
    EXPECT_EQ(ended_by([](auto& body) { EXPECT_EQ(body.writev(nullptr, 0), 0); }), expected);
    EXPECT_EQ(ended_by([](auto& body) { EXPECT_EQ(body.close(), 0); }), expected);
    EXPECT_EQ(ended_by([](auto& body) {
                  body.write(nullptr, 0);
                  body.write(nullptr, 0);
              }),
              expected);
}

TEST(ChunkedBodyWriteStream, FailedLastChunkIsReported) {
    ScriptedStream peer;
    // The last chunk "0\r\n\r\n" has five bytes, so it cannot be sent whole, and close() must
    // report this.
    peer.write_limit = 2;
    ChunkedBodyWriteStream body(&peer);
    EXPECT_EQ(body.close(), -1);
}

}  // namespace
}  // namespace keltan::net::http
