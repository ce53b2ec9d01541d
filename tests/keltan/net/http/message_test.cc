/*
 * Tests requests and responses as messages that live in a buffer of the caller: start line,
 * headers and, on receipt, the first body bytes. Sending goes from building the head through
 * send_header() or a first write to send(), which ends the body. Receiving needs a stream first,
 * then receive_header(), then read(), and the framing found in the head decides how much body
 * there is and whether the connection can be used again. A scripted stream supplies input in
 * chosen segments and records output, so splits, short writes and early ends can be set exactly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "keltan/net/http/request.h"
#include "keltan/net/http/response.h"
#include "keltan/net/http/status_reason.h"
#include "tests/keltan/net/http/scripted_stream.h"

namespace keltan::net::http {
namespace {

using testing::ScriptedStream;

constexpr size_t kOperationBuffer = 16383;

// Takes start line and headers as one span, which works because the header text follows the start
// line without a gap. The blank line is missing from it, since that is added only on sending.
std::string head_of(const Message& m) {
    return std::string(m.buf(), m.headers.buf() + m.headers.size());
}

// bytes comes before req so that the buffer exists when the request writes its start line into it.
struct RequestOn {
    explicit RequestOn(std::string_view url, bool proxy = false, Verb verb = Verb::GET,
                       size_t size = kOperationBuffer)
        : bytes(size), req(bytes.data(), size, verb, url, proxy) {}
    std::vector<char> bytes;
    Request req;
};

TEST(Request, StartLineAndHost) {
    // Through a proxy the start line carries the whole URL, otherwise just path and query. A port
    // is left out when it is the default of its own scheme, 80 for http and 443 for https, from
    // the Host header and the absolute URL alike. A URL without a path asks for "/".
    struct {
        const char* url;
        bool proxy;
        std::string head;
    } cases[] = {
        {"http://h/a?b=1", false, "GET /a?b=1 HTTP/1.1\r\nHost: h\r\n"},
        {"http://h/a?b=1", true, "GET http://h/a?b=1 HTTP/1.1\r\nHost: h\r\n"},
        {"http://h", false, "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"http://h:8080/x", false, "GET /x HTTP/1.1\r\nHost: h:8080\r\n"},
        {"https://h:443/x", true, "GET https://h/x HTTP/1.1\r\nHost: h\r\n"},
        {"http://h:80/x", false, "GET /x HTTP/1.1\r\nHost: h\r\n"},
    };
    for (auto& c : cases) {
        RequestOn r(c.url, c.proxy);
        EXPECT_EQ(head_of(r.req), c.head) << c.url;
    }
    RequestOn secure("https://h:8443/x");
    EXPECT_TRUE(secure.req.secure());
    EXPECT_EQ(secure.req.port(), 8443);
    EXPECT_EQ(secure.req.target(), "/x");
}

TEST(Request, TooSmallBufferLeavesAnEmptyRequest) {
    // The URL has 109 characters and the buffer 64 bytes. A constructor can't return an error, so
    // a buffer size of 0 is the sign, and each later step fails by itself.
    RequestOn r("http://h/" + std::string(100, 'p'), false, Verb::GET, 64);
    EXPECT_EQ(r.req.buf_size(), 0);
    errno = 0;
    EXPECT_EQ(r.req.headers.insert("A", "b"), -1);
    EXPECT_EQ(errno, ENOBUFS);
    ScriptedStream peer;
    EXPECT_EQ(r.req.send_header(&peer), -1);
    EXPECT_EQ(peer.written, "");
}

TEST(Request, SendHeaderAddsConnectionAndTheBlankLine) {
    RequestOn r("http://h/k");
    r.req.headers.insert("Content-Length", "5");
    ScriptedStream peer;
    ASSERT_EQ(r.req.send_header(&peer), 0);
    // Of the 12 bytes offered only the 5 declared are taken. More would be read by the peer as the
    // start of the next message.
    EXPECT_EQ(r.req.write("hello, world", 12), 5);
    EXPECT_EQ(r.req.send(), 0);
    EXPECT_EQ(peer.written,
              "GET /k HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
}

TEST(Request, ChunkedBodyEndsOnSend) {
    RequestOn r("http://h/k", false, Verb::PUT);
    r.req.headers.insert("Transfer-Encoding", "chunked");
    r.req.headers.insert("Connection", "close");
    ScriptedStream peer;
    r.req.send_header(&peer);
    // Drops the head, so the comparison below sees only the framing of the body.
    peer.written.clear();
    EXPECT_EQ(r.req.write("abc", 3), 3);
    // An empty write must put nothing on the wire: a chunk of size 0 is the mark that ends the
    // body. That mark comes from send().
    EXPECT_EQ(r.req.write(nullptr, 0), 0);
    EXPECT_EQ(r.req.send(), 0);
    EXPECT_EQ(peer.written, "3\r\nabc\r\n0\r\n\r\n");
}

TEST(Request, WriteStreamCopiesUntilTheSourceEnds) {
    RequestOn r("http://h/k", false, Verb::PUT);
    std::string content(200000, 'c');
    r.req.headers.insert("Content-Length", std::to_string(content.size()));
    ScriptedStream peer;
    // With false the stream stays the test's own; it is a local variable and must not be deleted
    // by the request.
    r.req.set_stream(&peer, false);
    ScriptedStream source({content});
    // A count of -1 copies until the source ends. No send_header() was called, so the head has to
    // go out as part of this call.
    EXPECT_EQ(r.req.write_stream(&source, -1), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(peer.written.ends_with("\r\n\r\n" + content));

    RequestOn failing("http://h/k", false, Verb::PUT);
    failing.req.headers.insert("Content-Length", "100");
    ScriptedStream short_peer;
    // The head takes 73 bytes and the body 100, more than the limit allows. The failure must come
    // back as -1 and not as a smaller count.
    short_peer.write_limit = 80;
    failing.req.set_stream(&short_peer, false);
    ScriptedStream source2({std::string(100, 'c')});
    EXPECT_EQ(failing.req.write_stream(&source2, 100), -1);
}

TEST(Request, RedirectRewritesTargetAndHostInPlace) {
    RequestOn r("http://h:81/x");
    r.req.headers.insert("X-Custom", "kept");
    // A target that is only a path keeps the host and its port 81. The start line grows from 17 to
    // 20 bytes, and the headers behind it have to survive the change.
    ASSERT_EQ(r.req.redirect(Verb::GET, "/next"), 0);
    EXPECT_EQ(head_of(r.req), "GET /next HTTP/1.1\r\nHost: h:81\r\nX-Custom: kept\r\n");
    EXPECT_EQ(r.req.target(), "/next");

    // The third argument asks for the proxy form, so the whole URL stands in the start line.
    // Scheme, host and port are all taken from the new URL.
    ASSERT_EQ(r.req.redirect(Verb::PUT, "https://other.example:8443/a/much/longer/path?q=1", true), 0);
    EXPECT_EQ(head_of(r.req),
              "PUT https://other.example:8443/a/much/longer/path?q=1 HTTP/1.1\r\n"
              "Host: other.example:8443\r\nX-Custom: kept\r\n");
    EXPECT_TRUE(r.req.secure());
    EXPECT_EQ(r.req.headers.get_value("x-custom"), "kept");

    // Going back to a short URL without the proxy form shrinks the head again, and nothing of the
    // longer one may remain.
    ASSERT_EQ(r.req.redirect(Verb::GET, "http://h/"), 0);
    EXPECT_EQ(head_of(r.req), "GET / HTTP/1.1\r\nHost: h\r\nX-Custom: kept\r\n");
}

TEST(Request, RedirectThatDoesNotFitChangesNothing) {
    RequestOn r("http://h/x", false, Verb::GET, 200);
    std::string before = head_of(r.req);
    errno = 0;
    // Relies on the room being checked before the first byte is changed: a half-written start line
    // could not be undone.
    EXPECT_EQ(r.req.redirect(Verb::GET, "/" + std::string(300, 'p')), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(head_of(r.req), before);
}

TEST(Verb, Texts) {
    EXPECT_EQ(string_to_verb("GET"), Verb::GET);
    // Verbs are matched with case, unlike header names.
    EXPECT_EQ(string_to_verb("get"), Verb::UNKNOWN);
    EXPECT_EQ(string_to_verb(""), Verb::UNKNOWN);
    EXPECT_EQ(string_to_verb("UNLINK"), Verb::UNLINK);
    EXPECT_EQ(string_to_verb("UNKNOWN"), Verb::UNKNOWN);
    // Checks that text and value agree in both directions from 1 to UNLINK. A verb with a value
    // above UNLINK would not be covered.
    for (int v = 1; v <= static_cast<int>(Verb::UNLINK); ++v) {
        EXPECT_EQ(string_to_verb(verb_text(static_cast<Verb>(v))), static_cast<Verb>(v));
    }
    EXPECT_EQ(verb_text(Verb::DELETE), "DELETE");
    EXPECT_EQ(verb_text(Verb::MKCALENDAR), "MKCALENDAR");
}

TEST(Response, SetResultWritesTheStatusLine) {
    std::vector<char> bytes(512);
    Response resp(bytes.data(), bytes.size());
    resp.set_result(404);
    EXPECT_EQ(head_of(resp), "HTTP/1.1 404 Not Found\r\n");
    // Setting a result again replaces the status line. A code without a known phrase keeps the
    // space after the number, as the format of a status line wants it even before an empty phrase.
    resp.set_result(299);
    EXPECT_EQ(head_of(resp), "HTTP/1.1 299 \r\n");
    resp.set_result(200, "Fine");
    resp.headers.insert("Content-Length", "0");
    EXPECT_EQ(head_of(resp), "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n");
}

// A head not yet sent goes out with the first body bytes when they fit the
// declared length; what the peer receives is the same either way.
TEST(Response, HeadTravelsWithTheFirstBodyBytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n";
    const std::string chunked_head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    // Each row writes a body in its own way, then gives the bytes expected on the wire and the
    // number of write calls. "hello" fits the declared 5 and goes out with the head in one call.
    // All 12 bytes of "hello, world" do not fit, so the head goes separately and 5 bytes follow in
    // a second call.
    struct {
        const char* name;
        const char* header;
        const char* value;
        std::function<void(Response&)> write;
        std::string wire;
        int write_calls;
    } cases[] = {
        {"whole body", "Content-Length", "5", [](Response& r) { EXPECT_EQ(r.write("hello", 5), 5); },
         head + "hello", 1},
        {"body in pieces, then more than declared", "Content-Length", "5",
         [](Response& r) {
             // The cast is needed because iovec has no const pointer; writing only reads the
             // bytes.
             iovec pieces[] = {{const_cast<char*>("he"), 2}, {const_cast<char*>("l"), 1}};
             EXPECT_EQ(r.writev(pieces, 2), 3);
             // Three of the five declared bytes are used up, so two of these nine are taken.
             EXPECT_EQ(r.write("lo, world", 9), 2);
         },
         head + "hello", 2},
        {"more than declared at once", "Content-Length", "5",
         [](Response& r) { EXPECT_EQ(r.write("hello, world", 12), 5); }, head + "hello", 2},
        {"chunked", "Transfer-Encoding", "chunked", [](Response& r) { EXPECT_EQ(r.write("abc", 3), 3); },
         chunked_head + "3\r\nabc\r\n0\r\n\r\n", 3},
    };
    for (auto& c : cases) {
        // Names the row for the expectations inside the write lambdas too, which print no name
        // themselves.
        SCOPED_TRACE(c.name);
        ScriptedStream peer;
        std::vector<char> bytes(512);
        Response resp(bytes.data(), bytes.size());
        resp.set_stream(&peer, false);
        resp.set_result(200);
        resp.headers.insert(c.header, c.value);
        c.write(resp);
        EXPECT_EQ(resp.send(), 0);
        EXPECT_EQ(peer.written, c.wire);
        EXPECT_EQ(peer.write_calls, c.write_calls);
    }

    ScriptedStream failing;
    // Less than the head alone needs. As the head was not sent before, its failure has to show in
    // the result of this first write.
    failing.write_limit = 10;
    std::vector<char> bytes(512);
    Response resp(bytes.data(), bytes.size());
    resp.set_stream(&failing, false);
    resp.set_result(200);
    resp.headers.insert("Content-Length", "5");
    EXPECT_EQ(resp.write("hello", 5), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Response, ReasonPhrases) {
    EXPECT_EQ(obsolete_reason(413), "Content Too Large");
    EXPECT_EQ(obsolete_reason(418), "I'm a teapot");
    EXPECT_EQ(obsolete_reason(511), "Network Authentication Required");
    EXPECT_EQ(obsolete_reason(103), "Early Hints");
    EXPECT_EQ(obsolete_reason(208), "Already Reported");
    EXPECT_EQ(obsolete_reason(308), "Permanent Redirect");
    // Codes just outside the known runs, such as 104 after 103 and 309 after 308, gaps like 306
    // and 427, and numbers that are no status at all. Each must give an empty text, which
    // set_result() can then use as it is.
    for (int code : {99, 104, 209, 306, 309, 419, 420, 427, 430, 432, 509, 512, 600, 0, -1}) {
        EXPECT_EQ(obsolete_reason(code), "") << code;
    }
}

// A response as the client receives it: over a buffer, from a scripted peer.
struct Received {
    // Puts the response where a client is once its request has gone out. The state matters: with
    // the head sent, an end of the connection is an error, while in the initial state it is not.
    // The verb is needed because the answer to HEAD has no body, whatever its length says.
    explicit Received(std::vector<std::string> segments, size_t size = 8191, Verb verb = Verb::GET)
        : bytes(size), resp(bytes.data(), size), peer(new ScriptedStream(std::move(segments))) {
        resp.set_stream(peer, true);
        resp.set_verb(verb);
        resp.set_state(Message::kHeadSent);
    }
    // The timeout is in microseconds, so this is one second; a test below reads it back from the
    // stream.
    int receive() { return resp.receive_header(1000000); }
    // Relies on one read() going on over several segments until the body ends. A failed read gives
    // an empty string, the same as an empty body.
    std::string body() {
        std::string out(100000, '\0');
        ssize_t r = resp.read(out.data(), out.size());
        out.resize(r < 0 ? 0 : r);
        return out;
    }

    std::vector<char> bytes;
    Response resp;
    ScriptedStream* peer;  // owned by resp
};

TEST(Response, HeadSplitInsideItsBlankLine) {
    // The four bytes that end the head are spread over three reads, so the search for them can't
    // be limited to the newest bytes. "abc" comes with the last of them and is already in the
    // buffer when the head is complete.
    Received r({"HTTP/1.1 200 OK\r\nContent-Length: 3\r", "\n\r", "\nabc"});
    ASSERT_EQ(r.receive(), 0);
    EXPECT_EQ(r.resp.status_code(), 200);
    EXPECT_EQ(r.resp.reason(), "OK");
    EXPECT_EQ(r.resp.version(), "1.1");
    EXPECT_EQ(r.resp.body_prefetched(), 3);
    EXPECT_EQ(r.peer->timeout_us, 1000000u);
    EXPECT_EQ(r.body(), "abc");
}

TEST(Response, HeadAcrossManyReads) {
    std::string head =
        "HTTP/1.1 206 Partial Content\r\nServer: zel\r\nDate: Wed, 16 Dec 2026 05:00:00 GMT\r\n"
        "Content-Type: application/octet-stream\r\nContent-Range: bytes 0-4/1000\r\n"
        "Content-Length: 5\r\nETag: \"e\"\r\nx-zel-request-id: 1\r\n\r\n12345";
    std::vector<std::string> segments;
    // Segments of three bytes put a boundary inside nearly every name, value and line end.
    for (size_t i = 0; i < head.size(); i += 3) segments.push_back(head.substr(i, 3));
    Received r(segments);
    ASSERT_EQ(r.receive(), 0);
    EXPECT_EQ(r.resp.status_code(), 206);
    EXPECT_EQ(r.resp.reason(), "Partial Content");
    EXPECT_EQ(r.resp.headers.get_value("content-type"), "application/octet-stream");
    EXPECT_EQ(r.resp.headers.kv_size(), 7);
    EXPECT_EQ(r.resp.body_size(), 5u);
    // The total comes from Content-Range, while the body size of 5 is that of the part sent.
    EXPECT_EQ(r.resp.resource_size(), 1000);
    EXPECT_EQ(r.body(), "12345");
}

TEST(Response, BodyBytesThatCameWithTheHeadAreReadFirst) {
    Received r({"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhello", "abc"});
    ASSERT_EQ(r.receive(), 0);
    // Five of the eight bytes are in the buffer already. read() has to give those out first and
    // take just the other three from the stream.
    EXPECT_EQ(r.resp.body_prefetched(), 5);
    EXPECT_EQ(r.body(), "helloabc");
}

TEST(Response, ChunkedBody) {
    // The first chunk starts in the bytes that came with the head and goes on in the next segment.
    // The reader must carry the count over: 2 of 4 bytes are had, 2 are still to come.
    Received r(
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", "ki\r\n5\r\npedia\r\n0\r\n\r\n"});
    ASSERT_EQ(r.receive(), 0);
    EXPECT_EQ(r.body(), "Wikipedia");
}

TEST(Response, CloseAfter) {
    // An HTTP/1.0 connection closes unless keep-alive is given, an HTTP/1.1 connection stays open
    // unless something speaks against it. A length that is no number does not fail the receive; it
    // only keeps the connection from being used again. A blank after the digits is still a number.
    struct {
        const char* head;
        bool close_after;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\n\r\n", false},
        // A length that is no number: where the body ends is unknown.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3 \r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3abc\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", true},
    };
    for (auto& c : cases) {
        // The declared body is never supplied. That is enough here, as receive_header() needs only
        // the head.
        Received r({c.head});
        ASSERT_EQ(r.receive(), 0) << c.head;
        EXPECT_EQ(r.resp.close_after(), c.close_after) << c.head;
    }
}

TEST(Response, StatusLines) {
    // A missing reason is accepted and so is an unknown code up to 999. A code of 0, one above
    // 999, one that is no number and an overlong version are refused.
    struct {
        const char* line;
        int result;
        int code;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200\r\n", 0, 200, ""},
        {"HTTP/1.1 999 Odd\r\n", 0, 999, "Odd"},
        {"HTTP/1.1 1000 Too Big\r\n", -1, 0, ""},
        {"HTTP/1.1 0 Zero\r\n", -1, 0, ""},
        {"HTTP/1.1 OK\r\n", -1, 0, ""},
        {"HTTP/1.12345 200 OK\r\n", -1, 0, ""},
        {"HTTP/1.1 99999999999999999999999 OK\r\n", -1, 0, ""},
    };
    for (auto& c : cases) {
        // The second line end makes the blank line; without it the head would be incomplete and
        // fail for another reason.
        Received r({std::string(c.line) + "\r\n"});
        EXPECT_EQ(r.receive(), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(r.resp.status_code(), c.code);
            EXPECT_EQ(r.resp.reason(), c.reason);
        } else {
            // After a bad status line the place where the next message starts is unknown, so the
            // connection is closed at once.
            EXPECT_TRUE(r.peer->closed) << c.line;
        }
    }
}

TEST(Response, BodySizes) {
    // The largest 64-bit value stands for a body that lasts until the connection closes.
    const uint64_t to_close = -1;
    // A HEAD answer has no body but still tells the size of the resource. For "0-99/1000" the body
    // is 99 - 0 + 1 = 100 bytes, and "*" as the total leaves the resource size at -1. With neither
    // a length nor a range the body is empty, unless the connection is to close, and chunked
    // coding takes precedence over that.
    struct {
        const char* head;
        Verb verb;
        uint64_t body_size;
        int64_t resource_size;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", Verb::HEAD, 0, 100},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", Verb::GET, 100, 100},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 0-99/1000\r\n\r\n", Verb::GET, 100, 1000},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes */1000\r\n\r\n", Verb::GET, 1000, 1000},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 0-99/*\r\n\r\n", Verb::GET, 100, -1},
        {"HTTP/1.1 200 OK\r\n\r\n", Verb::GET, 0, -1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", Verb::GET, to_close, -1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Verb::GET, 0,
         -1},
    };
    for (auto& c : cases) {
        Received r({c.head}, 8191, c.verb);
        ASSERT_EQ(r.receive(), 0) << c.head;
        EXPECT_EQ(r.resp.body_size(), c.body_size) << c.head;
        EXPECT_EQ(r.resp.resource_size(), c.resource_size) << c.head;
    }
}

TEST(Response, ContentLengthBeyond64BitsIsRefused) {
    // The length is 2 to the power of 64, one more than fits. Unlike a length that is no number,
    // which only marks the connection to be closed, this fails the receive.
    Received r({"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc"});
    errno = 0;
    EXPECT_EQ(r.receive(), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(r.peer->closed);
}

TEST(Response, EndOfConnection) {
    Received before_head({});
    // With no exchange under way, an end before the first byte is a normal one and gives 1 instead
    // of an error.
    before_head.resp.set_state(Message::kInitial);
    EXPECT_EQ(before_head.receive(), 1);

    // The end of the connection is the cause, whatever errno a wait left.
    Received awaited({});
    // Sets a value that must not come through: a clean end of stream sets no errno itself, so the
    // receive has to.
    errno = ENXIO;
    EXPECT_EQ(awaited.receive(), -1);
    EXPECT_EQ(errno, ECONNRESET);

    // Once part of a head has arrived the message is broken off, which is an error.
    Received inside_head({"HTTP/1.1 200 OK\r\nContent-"});
    errno = ENXIO;
    EXPECT_EQ(inside_head.receive(), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(inside_head.peer->closed);
}

TEST(Response, HeadLargerThanTheBufferFails) {
    // The head takes 5,028 bytes and the buffer has 8,191, so the limit for a head is lower than
    // the size of the buffer.
    Received r({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'v') + "\r\n\r\n"}, 8191);
    errno = 0;
    EXPECT_EQ(r.receive(), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(Response, ChunkedBodyNeedsAWindow) {
    // 5,121 bytes free for the receive, fewer than 4,096 after it.
    std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: " + std::string(1500, 'p') + "\r\n\r\n";
    // The head is 1,556 bytes, which leaves at most 3,644 of the 5,200. The head itself fits, and
    // it is the chunked coding that makes the receive fail.
    Received r({head}, 5200);
    errno = 0;
    EXPECT_EQ(r.receive(), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The body was not read, so its bytes would be taken for the next response if the connection
    // were kept.
    EXPECT_TRUE(r.resp.close_after());
}

// What happens to the connection when the response is done with it.
TEST(Response, ConnectionIsKeptOnlyWhenTheBodyWasConsumed) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The fields read and read_result describe one read before the response is destroyed; 0 skips
    // it and leaves the whole body to the destructor. A rest of 3,000 bytes is read away to save
    // the connection, while 9,000 are not worth it and the connection is closed. For chunked
    // coding the body counts as consumed only when its final chunk was seen.
    struct {
        const char* name;
        std::string stream;
        size_t read;
        ssize_t read_result;
        bool closed;
    } cases[] = {
        {"read to the end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3, 3, false},
        {"small rest drained", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b'), 0,
         0, false},
        {"large rest", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'), 0, 0,
         true},
        {"chunked to the end", chunked + "3\r\nabc\r\n0\r\n\r\n", 10, 3, false},
        {"chunked unfinished", chunked + "5\r\nab", 0, 0, true},
        {"malformed chunk size", chunked + "3\r\nabc\r\nzz\r\n0\r\n\r\n", 10, -1, true},
        {"asked to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 0, 0, true},
    };
    for (auto& c : cases) {
        bool closed = false;
        {
            // The stream outlives the response so that its state can be read.
            struct Watched : ScriptedStream {
                using ScriptedStream::ScriptedStream;
                bool* closed_flag;
                // Inside the class "closed" is the member of the stream, not the local variable of
                // the same name. The destructor is the last moment at which it can be copied out.
                ~Watched() override { *closed_flag = closed; }
            };
            std::vector<std::string> segments;
            // Cut into pieces so that a large body does not arrive whole with its head.
            for (size_t i = 0; i < c.stream.size(); i += 4096) segments.push_back(c.stream.substr(i, 4096));
            auto* peer = new Watched(segments);
            // Must be set before the response goes, because deleting the stream writes through
            // this pointer.
            peer->closed_flag = &closed;
            std::vector<char> bytes(8191);
            // Destroyed at the end of this block, which settles the rest of the body and deletes
            // the stream. The flag is therefore compared only after the block.
            Response resp(bytes.data(), bytes.size());
            resp.set_stream(peer, true);
            resp.set_state(Message::kHeadSent);
            ASSERT_EQ(resp.receive_header(), 0) << c.name;
            std::string sink(c.read, '\0');
            if (c.read) {
                EXPECT_EQ(resp.read(sink.data(), c.read), c.read_result) << c.name;
            }
        }
        EXPECT_EQ(closed, c.closed) << c.name;
    }
}

TEST(Response, ChunkedReplyOnAConnectionToCloseEndsBeforeTheConnectionGoes) {
    // The head received first marks the connection to be closed. The same response object is then
    // used to write a chunked reply on it, whose last chunk is still owed when reset() is called.
    Received r({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"});
    ASSERT_EQ(r.receive(), 0);
    r.resp.set_result(200);
    r.resp.headers.insert("Transfer-Encoding", "chunked");
    ASSERT_EQ(r.resp.send_header(), 0);
    EXPECT_EQ(r.resp.write("abc", 3), 3);
    r.resp.reset();  // the unfinished body ends on the closed stream, never on a deleted one
    EXPECT_EQ(r.resp.stream(), nullptr);
}

TEST(Response, SkipRemainReleasesADrainedConnection) {
    Received r({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"});
    ASSERT_EQ(r.receive(), 0);
    // Reads the ten unread bytes and then lets go of the stream. The response owned it, so r.peer
    // is not touched afterwards.
    EXPECT_EQ(r.resp.skip_remain(), 0);
    EXPECT_EQ(r.resp.stream(), nullptr);
}

TEST(Message, BodyNeedsAStream) {
    std::vector<char> bytes(512);
    Response resp(bytes.data(), bytes.size());
    char c;
    errno = 0;
    // Without a stream the read has to fail in an orderly way, as a released response is in this
    // state too.
    EXPECT_EQ(resp.read(&c, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(Message, AppendingAfterTheHeadFails) {
    Received r({"HTTP/1.1 204 No Content\r\n\r\n"});
    ASSERT_EQ(r.receive(), 0);
    // The head is complete after receive(), so even a count of 0 is refused.
    EXPECT_EQ(r.resp.append_bytes(0), -1);
}

// The server side: a request line and headers as they arrive.
TEST(Request, ParsesReceivedRequestLines) {
    // In the rows that fail, only head and result are used; the other fields are not compared. A
    // request without a Host header is accepted, whereas a lowercase verb and an overlong version
    // are not.
    struct {
        const char* head;
        int result;
        Verb verb;
        const char* target;
        const char* version;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 0, Verb::GET, "/metrics", "1.1"},
        {"PUT /a?b=1 HTTP/1.0\r\n\r\n", 0, Verb::PUT, "/a?b=1", "1.0"},
        {"get /x HTTP/1.1\r\n\r\n", -1, Verb::UNKNOWN, "", ""},
        {"GET /x HTTP/1.1234567\r\n\r\n", -1, Verb::GET, "", ""},
    };
    for (auto& c : cases) {
        RequestOn r("http://h/", false, Verb::GET, 8192);
        // Clears the start line and Host that the constructor wrote, so the buffer can take a
        // received head.
        r.req.reset();
        std::string head = c.head;
        std::copy(head.begin(), head.end(), r.bytes.begin());
        // The bytes are already in the buffer, as after a read from a socket. This call tells the
        // request how many there are and parses them.
        EXPECT_EQ(r.req.append_bytes(head.size()), c.result) << c.head;
        if (c.result == 0) {
            EXPECT_EQ(r.req.verb(), c.verb);
            EXPECT_EQ(r.req.target(), c.target);
            EXPECT_EQ(r.req.version(), c.version);
        }
    }
}

}  // namespace
}  // namespace keltan::net::http
