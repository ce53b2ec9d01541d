/*
 * Checks a client's single-object and bucket requests against an emulated store: put, append,
 * read, copy, rename, delete and symlinks, then retries, shared time limits and signing again. The
 * emulator keeps its objects while a test swaps in a client with other options, so tests build on
 * what they stored earlier. Each outcome is judged by the result and errno, and often by the
 * headers or the number of requests in the emulator's log. A fault with a count ends by itself;
 * one without stays until clear_faults(), which matters for the calls after it.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "store/store_time_budget.h"
#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::net::http::Verb;
using testing::LogCapture;
using zelfs::testing::FaultRule;

// Starts each test with a client made from plain_options(). Tests that need other settings call
// make_client again.
class ObjectRequestTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        make_client(plain_options());
    }

    // The whole object through a ranged read, or the errno of its failure.
    std::tuple<ssize_t, int, std::string> read(std::string_view key, int64_t offset, size_t count) {
        std::string buf(count, '\0');
        iovec iov{buf.data(), buf.size()};
        // Cleared so that a failure that sets no errno shows up as 0 and not as a value left by an
        // earlier call.
        errno = 0;
        const ssize_t n = client->get_object_range(key, &iov, 1, offset, nullptr);
        // Cuts the buffer to the bytes really read: a request for 100 that returns 6 leaves 6, and
        // a failure leaves an empty string.
        buf.resize(n > 0 ? n : 0);
        // The errno is passed on for failures alone, since a read that succeeds on a retry may
        // leave one behind.
        return {n, n < 0 ? errno : 0, buf};
    }
    // A missing header gets a text of its own, so a test can expect absence and tell it from an
    // empty value.
    static std::string header_of(const zelfs::testing::LoggedRequest& r, std::string_view name) {
        const std::string* v = r.header(name);
        return v ? *v : "<none>";
    }
};

TEST_F(ObjectRequestTest, PutStatAndRead) {
    const std::string data = "0123456789abcdef";
    const uint64_t crc = crc64ecma_sw(data.data(), data.size(), 0);
    std::string etag;
    ObjectUploadOptions options{&crc, &etag};
    ASSERT_EQ(put("obj/a.txt", data, options), 16);
    // 32 hex digits and the two quotes, which the client keeps as part of the ETag.
    EXPECT_EQ(etag.size(), 34u);
    EXPECT_EQ(header_of(logged_for("obj%2Fa.txt").back(), "content-type"), "text/plain");

    ObjectHeaderMeta head;
    ASSERT_EQ(client->head_object("obj/a.txt", head), 0);
    EXPECT_EQ(std::make_tuple(head.size, head.etag, head.crc64), std::make_tuple(int64_t(16), etag, crc));
    // This goes out as a query on the object, a different request from the one head_object sends,
    // and must agree with it on size and ETag.
    ObjectMeta meta;
    ASSERT_EQ(client->get_object_meta("obj/a.txt", meta), 0);
    EXPECT_EQ(std::make_tuple(meta.size, meta.etag, meta.flags), std::make_tuple(int64_t(16), etag, uint8_t(15)));
    EXPECT_EQ(logged_for("obj%2Fa.txt").back().target, "http://bkt.zel.test/obj%2Fa.txt?objectMeta");

    // The object has 16 bytes. With offset 10 and count 100 the request still names bytes 10 to
    // 109, and the 6 bytes up to the end come back as a success.
    struct Case {
        int64_t offset;
        size_t count;
        ssize_t result;
        std::string bytes;
    } cases[] = {
        {0, 16, 16, data}, {4, 3, 3, "456"}, {10, 100, 6, "abcdef"},  // past the end: the rest
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read("obj/a.txt", c.offset, c.count), std::make_tuple(c.result, 0, c.bytes)) << c.offset;
    }
    // The newest request belongs to the last case, the one that reaches past the end.
    const auto range = logged_for("obj%2Fa.txt").back();
    EXPECT_EQ(header_of(range, "Range"), "bytes=10-109");
    EXPECT_EQ(header_of(range, "x-zel-range-behavior"), "standard");

    const size_t before = zelsim->requests().size();
    EXPECT_EQ(read("obj/a.txt", 0, 0), std::make_tuple(ssize_t(0), 0, std::string()));
    EXPECT_EQ(zelsim->requests().size(), before) << "a read of nothing sends nothing";

    ObjectHeaderMeta missing;
    EXPECT_EQ(client->head_object("obj/none", missing), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::get<1>(read("obj/none", 0, 4)), ENOENT);
}

TEST_F(ObjectRequestTest, UploadChecks) {
    // A wrong CRC fails the put and leaves the ETag untouched.
    const uint64_t crc = 1;
    std::string etag = "before";
    ObjectUploadOptions options{&crc, &etag};
    EXPECT_EQ(put("up/crc", "data", options), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(etag, "before");

    // An empty object: Content-Length 0 and a writer without a function.
    ObjectUploadOptions none;
    EXPECT_EQ(client->put_object("up/empty", 0, Client::BodyDelegate(), none), 0);
    EXPECT_EQ(header_of(logged_for("up%2Fempty").back(), "Content-Length"), "0");

    // A writer that writes less than it promised fails every attempt.
    LogCapture log;
    auto short_writer = [](IStream* body) -> long { return body->write("abc", 3); };
    EXPECT_EQ(client->put_object("up/short", 5, Client::BodyDelegate(short_writer), none), -1);
    EXPECT_EQ(errno, EIO);
    // One line for each attempt, which shows that the writer is called afresh every time.
    EXPECT_EQ(log.count(ALOG_ERROR, "body writer wrote 3, expected 5"), 3u);

    // A custom content type does not replace the key's own.
    ClientOptions o = plain_options();
    o.custom_headers = {{"Content-Type", "application/x-custom"}, {"x-zel-meta-a", "b"}};
    make_client(o);
    ASSERT_EQ(put("up/page.html", "<p/>"), 4);
    const auto r = logged_for("up%2Fpage.html").back();
    // The type follows from .html. The other custom header is sent as given.
    EXPECT_EQ(header_of(r, "content-type"), "text/html");
    EXPECT_EQ(header_of(r, "x-zel-meta-a"), "b");
}

TEST_F(ObjectRequestTest, Append) {
    std::string a = "abc", b = "de", c = "f";
    iovec first{a.data(), a.size()};
    // Two buffers go out as one append of 2 + 1 = 3 bytes.
    iovec more[] = {{b.data(), b.size()}, {c.data(), c.size()}};
    ObjectUploadOptions options;
    ASSERT_EQ(client->append_object("app/log", &first, 1, 0, options), 3);
    // The expected checksum is that of the whole object after the append, "abcdef", not of the
    // three bytes being added.
    const uint64_t crc = crc64ecma_sw("abcdef", 6, 0);
    options.expected_crc64 = &crc;
    ASSERT_EQ(client->append_object("app/log", more, 2, 3, options), 3);
    EXPECT_EQ(logged_for("app%2Flog").back().target, "http://bkt.zel.test/app%2Flog?append&position=3");
    // No longer the end, and the object does not end with these bytes.
    std::string other = "xyz";
    iovec stale{other.data(), other.size()};
    // What the object would have if "xyz" had landed at position 3. It is already 6 bytes long
    // there and ends in "def", so this cannot pass for a repeat of an append that went through.
    const uint64_t stale_crc = crc64ecma_sw("abcxyz", 6, 0);
    options.expected_crc64 = &stale_crc;
    EXPECT_EQ(client->append_object("app/log", &stale, 1, 3, options), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(std::get<2>(read("app/log", 0, 6)), "abcdef");
}

TEST_F(ObjectRequestTest, CopyAndRename) {
    ASSERT_EQ(put("cp/src.txt", "copy me"), 7);
    // Without overwrite the forbid header is sent. The type is replaced for page.html, where
    // set_mime is on and the new extension calls for another type than .txt; noext has no known
    // type, and plain.html has set_mime off. In those cases no directive is sent.
    struct Case {
        std::string dst;
        bool overwrite, set_mime;
        std::string forbid, directive, type;
    } cases[] = {
        {"cp/same.txt", false, true, "true", "<none>", "<none>"},
        {"cp/page.html", true, true, "<none>", "REPLACE", "text/html"},
        {"cp/noext", true, true, "<none>", "<none>", "<none>"},
        {"cp/plain.html", true, false, "<none>", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        ASSERT_EQ(client->copy_object("cp/src.txt", c.dst, c.overwrite, c.set_mime), 0);
        // The log is searched by the key as it stands in the URL, with the slash escaped too:
        // cp%2Fpage.html.
        const auto r = logged_for(net::http::url_escape(c.dst, true)).back();
        EXPECT_EQ(header_of(r, "x-zel-copy-source"), "/bkt/cp%2Fsrc.txt");
        EXPECT_EQ(header_of(r, "x-zel-forbid-overwrite"), c.forbid);
        EXPECT_EQ(header_of(r, "x-zel-metadata-directive"), c.directive);
        EXPECT_EQ(header_of(r, "content-type"), c.type);
        EXPECT_EQ(std::get<2>(read(c.dst, 0, 7)), "copy me");
    }
    // The content differs from that of the target, so the read below can tell whether the target
    // was replaced.
    ASSERT_EQ(put("cp/other.txt", "other"), 5);
    EXPECT_EQ(client->copy_object("cp/other.txt", "cp/same.txt", false, false), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << "the service refused to replace it";
    EXPECT_EQ(std::get<2>(read("cp/same.txt", 0, 7)), "copy me");

    // A rename is a copy followed by a delete of the source, so it takes two requests and can stop
    // between them.
    ASSERT_EQ(client->rename_object("cp/same.txt", "cp/moved.txt", true), 0);
    EXPECT_EQ(std::get<1>(read("cp/same.txt", 0, 7)), ENOENT);
    EXPECT_EQ(std::get<2>(read("cp/moved.txt", 0, 7)), "copy me");

    // A failed delete fails the rename; both objects remain.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("DELETE").key_prefix("cp/moved").number("status", 403)),
              200);
    EXPECT_EQ(client->rename_object("cp/moved.txt", "cp/again.txt", false), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(std::get<2>(read("cp/moved.txt", 0, 7)), "copy me");
    // The copy was complete before the delete was refused.
    EXPECT_EQ(std::get<2>(read("cp/again.txt", 0, 7)), "copy me");
    // The rule has no count and would refuse the next delete as well.
    zelsim->clear_faults();
    EXPECT_EQ(client->delete_object("cp/moved.txt"), 0);
    EXPECT_EQ(std::get<1>(read("cp/moved.txt", 0, 7)), ENOENT);
}

TEST_F(ObjectRequestTest, Symlinks) {
    ASSERT_EQ(client->put_symlink("ln/link", "dir/x y"), 0);
    // The target travels escaped, slash and space included, and get_symlink decodes it again.
    EXPECT_EQ(header_of(logged_for("ln%2Flink").back(), "x-zel-symlink-target"), "dir%2Fx%20y");
    std::string target;
    ASSERT_EQ(client->get_symlink("ln/link", target), 0);
    EXPECT_EQ(target, "dir/x y");
    ObjectMeta meta;
    // The answer describes the link itself. Its target is not created in this test.
    ASSERT_EQ(client->get_object_meta("ln/link", meta), 0);
    EXPECT_EQ(meta.type, "Symlink");

    // The answer has no target header. The call still succeeds, and the old text must not remain
    // in the output.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").key_prefix("ln/bare").count(1)), 200);
    target = "old";
    EXPECT_EQ(client->get_symlink("ln/bare", target), 0);
    EXPECT_EQ(target, "");
}

TEST_F(ObjectRequestTest, Buckets) {
    EXPECT_EQ(client->put_bucket(""), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << "it exists";
    // Requests for the bucket itself are logged under an empty key. An empty argument to
    // put_bucket sends no such header.
    EXPECT_EQ(header_of(logged_for("").back(), "x-zel-agentic-bucket"), "<none>");

    ClientOptions o = plain_options();
    o.bucket = "fresh-bucket";
    make_client(o);
    ASSERT_EQ(client->put_bucket("agent-1"), 0);
    EXPECT_EQ(header_of(zelsim->requests().back(), "x-zel-agentic-bucket"), "agent-1");
    ASSERT_EQ(put("inside", "x"), 1);
    EXPECT_EQ(client->delete_bucket(), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << "not empty";
    // The service deletes only an empty bucket, so the object has to go first.
    ASSERT_EQ(client->delete_object("inside"), 0);
    EXPECT_EQ(client->delete_bucket(), 0);
}

TEST_F(ObjectRequestTest, PartialReadsAreRetried) {
    ClientOptions o = plain_options();
    // Two retries make three attempts. One spoiled answer leaves the second attempt good, while
    // three spoil the whole read.
    o.retry_times = 2;
    make_client(o);
    const std::string data(4096, 'p');
    ASSERT_EQ(put("part/obj", data), 4096);
    // The last three rules return 4000 bytes, just as many as asked for, so a count of bytes would
    // not catch them. They are refused because a 200 means the object from its start, because the
    // range begins at 0 instead of 96, and because the length is not given.
    struct Case {
        const char* name;
        FaultRule rule;
        int faulty;  // answers the rule spoils
        int error;   // 0: the read succeeds
    } cases[] = {
        {"short once", FaultRule("short_body").number("after_bytes", 100), 1, 0},
        {"short always", FaultRule("short_body").number("after_bytes", 100), 3, EIO},
        {"reset once", FaultRule("reset").number("after_bytes", 100), 1, 0},
        {"whole object for a later range",
         FaultRule("respond").text("body", std::string(4000, 'w')), 3, EIO},
        {"range from elsewhere",
         FaultRule("respond").number("status", 206).raw("headers", R"({"Content-Range":"bytes 0-3999/4096"})").text(
             "body", std::string(4000, 'w')),
         3, EIO},
        {"no length",
         FaultRule("respond").number("status", 206).raw("headers", R"({"Content-Range":"bytes 96-4095/4096"})").text(
             "body", std::string(4000, 'w')).text("content_length", "none"),
         3, EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelsim->add_fault(c.rule.method("GET").key_prefix("part/").count(c.faulty)), 200);
        LogCapture log;
        // 96 + 4000 = 4096 is exactly the end of the object, so fewer bytes can't be explained by
        // its end.
        const auto [n, error, bytes] = read("part/obj", 96, 4000);
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(bytes, data.substr(96));
        }
        // Each spoiled answer is logged, also when a later attempt succeeds. The text stops before
        // the received count, which differs between the cases.
        EXPECT_EQ(log.count(ALOG_ERROR, "Get object part/obj return partial data, offset 96, expected: 4000, got: "),
                  size_t(c.faulty)) << log.all();
        zelsim->clear_faults();
    }
    // A read from the start accepts the whole object with 200.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", "whole")), 200);
    // The stored object holds only 'p', so these bytes show that the answer with status 200 was
    // taken.
    EXPECT_EQ(read("part/obj", 0, 5), std::make_tuple(ssize_t(5), 0, std::string("whole")));
}

TEST_F(ObjectRequestTest, TheCallsOfOneFileSystemRequestShareItsTime) {
    ClientOptions o = plain_options();
    o.timeout = 1'000'000;
    o.retry_times = 2;
    make_client(o);
    ASSERT_EQ(put("budget/obj", std::string(4096, 'b')), 4096);
    // Without a count the rule holds for every attempt. It matches GET alone, so the head_object
    // calls below would succeed if they were sent.
    ASSERT_EQ(zelsim->add_fault(FaultRule("stall").method("GET").key_prefix("budget/").number("after_bytes", 3)),
              200);
    ObjectHeaderMeta meta;
    {
        // Calls made while this object lives draw on one common time limit. It is not handed to
        // the client, so the scope of the block is what ends the sharing.
        ZelFileSystem::RequestTimeBudget budget;
        const size_t before = zelsim->requests().size();
        // The cut bodies fail it, or, on a machine slow enough that the
        // retries' pauses eat the last attempt's time, the clock does.
        const int error = std::get<1>(read("budget/obj", 0, 4096));
        EXPECT_TRUE(error == EIO || error == ETIMEDOUT) << strerror(error);
        const size_t sent = zelsim->requests().size() - before;
        EXPECT_GE(sent, 1u);
        // The first attempt and at most two retries.
        EXPECT_LE(sent, 3u);
        // The read used the request's time up: nothing more is sent for it.
        EXPECT_EQ(client->head_object("budget/obj", meta), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        // An unchanged count shows that the head request failed in the client, before anything was
        // sent.
        EXPECT_EQ(zelsim->requests().size(), before + sent);
    }
    // The next request has time of its own.
    EXPECT_EQ(client->head_object("budget/obj", meta), 0);
    EXPECT_EQ(meta.size, 4096);
}

TEST_F(ObjectRequestTest, AccessErrorIsSignedAgainOnce) {
    ASSERT_EQ(put("auth/obj", "secret"), 6);
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").key_prefix("auth/").count(1).number("status", 403)),
              200);
    // The first 403 leads to one more request with a new signature, and that one passes.
    EXPECT_EQ(std::get<2>(read("auth/obj", 0, 6)), "secret");
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").key_prefix("auth/").count(2).number("status", 403)),
              200);
    EXPECT_EQ(std::get<1>(read("auth/obj", 0, 6)), EACCES);
    // One put, then two reads of two requests each. The second read stops after its second 403, so
    // the count is 5.
    EXPECT_EQ(logged_for("auth%2Fobj").size(), 1u + 2 + 2);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
