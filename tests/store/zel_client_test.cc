/*
 * Checks the object-store client, from the URLs it builds up to whole exchanges with the emulator.
 * The first tests construct objects directly and send nothing. Those on the ZelCallTest fixture
 * make a client, plant a fault rule in the emulator where a special answer is needed, run
 * exchanges through call(), and compare the result and errno with the requests the emulator logged
 * and the log lines captured. Rules and logged requests live in the emulator and not in the
 * client, so tests keep apart by key prefix, and a rule's count() bounds how many answers it
 * changes. A test that changes options calls make_client again, which replaces the fixture's
 * client.
 */
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::net::http::Verb;
using testing::Call;
using testing::KV;
using testing::LogCapture;
using zelfs::testing::FaultRule;

// The bucket goes in front of the host, one leading slash of the key is dropped and the rest is
// escaped: //a loses its first slash and the second becomes %2F. key_seen is the key after that
// drop but before escaping.
TEST(ZelUrl, FormsOfEndpointAndKey) {
    struct Case {
        std::string endpoint;
        std::string key;
        std::string url;
        std::string key_seen;  // by the signer and the log lines
    } cases[] = {
        {"http://h", "/a b/c", "http://B.h/a%20b%2Fc", "a b/c"},
        {"https://h", "a", "https://B.h/a", "a"},
        {"h", "//a", "https://B.h/%2Fa", "/a"},
        {"HTTP://h", "k~-._", "https://B.HTTP://h/k~-._", "k~-._"},
        {"http://h/", "", "http://B.h//", ""},
        {"http://h", "/", "http://B.h/", ""},
        {"http://", "x", "http://B./x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.key);
        ClientOptions o;
        o.endpoint = c.endpoint;
        o.bucket = "B";
        // The authenticator can be null because nothing is signed or sent here.
        ZelClientImpl client(o, nullptr);
        // Host, bucket and protocol come from the client, so a case covers the client's reading of
        // the endpoint together with the escaping in ZelUrl.
        ZelUrl url(client.endpoint_host(), client.bucket(), c.key, client.plain_http());
        EXPECT_EQ(url.url(), c.url);
        EXPECT_EQ(url.key(), c.key_seen);
        EXPECT_FALSE(url.too_long());
    }
}

TEST(ZelUrl, QueryParameters) {
    // The query works on the array it is given, so storage must outlive it. Four slots are enough
    // for the three parameters inserted below.
    KV storage[4];
    ordered_string_kv query(storage, 4);
    ZelUrl empty("h", "b", "k", true);
    EXPECT_EQ(empty.append_params(query), "http://b.h/k");
    query.insert({"uploadId", "u1"});
    query.insert({"partNumber", "3"});
    query.insert({"uploads", ""});
    ZelUrl url("h", "b", "k", true);
    // Parameters come out sorted by name in byte order, not in the order of insertion: uploadId
    // goes before uploads because I (0x49) is less than s (0x73). An empty value drops the equals
    // sign too.
    EXPECT_EQ(url.append_params(query), "http://b.h/k?partNumber=3&uploadId=u1&uploads");
}

TEST(ZelUrl, KeysTooLongForTheLengthFields) {
    const std::string long_key(30000, '\xe9');  // escapes to 90,000 bytes
    ZelUrl url("h", "b", long_key, true);
    EXPECT_TRUE(url.too_long());
    // A key that is too long sets the flag but is not cut: key() still gives all 30,000 bytes,
    // unescaped.
    EXPECT_EQ(url.key(), long_key);
    // Letters are not escaped, so 20,000 of them stay 20,000 bytes and fit. The key is a temporary
    // that is gone after this statement, and the check below asks just for the flag.
    ZelUrl fits("h", "b", std::string(20000, 'a'), true);
    EXPECT_FALSE(fits.too_long());
}

TEST(ZelClient, CustomHeadersAreLowerCasedAndSignatureNamesDropped) {
    ClientOptions o;
    // Authorization and DATE are dropped whatever their case. The names that stay are lower-cased,
    // with their values untouched and in the order given.
    o.custom_headers = {{"Authorization", "x"}, {"X-Foo", "Mixed Value"}, {"DATE", "y"}, {"x-zel-bar", "b"}};
    ZelClientImpl client(o, nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {{"x-foo", "Mixed Value"},
                                                                       {"x-zel-bar", "b"}};
    EXPECT_EQ(client.options().custom_headers, expected);
    EXPECT_EQ(client.http_client()->user_agent, "Keltan-ObjStore-Client");
    // Time-outs are in microseconds, so this default is one minute.
    EXPECT_EQ(client.http_client()->timeout, 60'000'000u);
}

TEST(ZelClient, BindAddresses) {
    struct Case {
        std::string option;
        std::vector<std::string> bound;
        std::string log;  // the line that must be there
        int level;
    } cases[] = {
        {"10.0.0.1,,fe80::1", {"10.0.0.1", "fe80::1"}, "Use customized bind_ips: 10.0.0.1,,fe80::1", ALOG_INFO},
        {"10.0.0.1, 10.0.0.2", {"10.0.0.1"}, "invalid bind ip:  10.0.0.2", ALOG_WARN},
        {"x", {}, "Invalid bind_ips: x, fallback to default mode", ALOG_ERROR},
        {"0.0.0.0", {}, "invalid bind ip: 0.0.0.0", ALOG_WARN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The capture has to begin before the client is built, because the constructor writes the
        // lines that are counted.
        LogCapture log;
        ClientOptions o;
        o.bind_ips = c.option;
        ZelClientImpl client(o, nullptr);
        std::vector<std::string> bound;
        for (const auto& addr : client.http_client()->bind_ips) bound.push_back(addr.to_string());
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(log.count(c.level, c.log), 1u) << log.all();
    }
}

class ZelCallTest : public testing::ClientSuite {};

TEST_F(ZelCallTest, StatusesMapOntoErrno) {
    make_client(plain_options());
    // 429 with the code SlowDown becomes EIO after one attempt. The code matters as well as the
    // status: with a QPS-limit code the same 429 is retried, as the throttling test shows.
    struct Case {
        int status;
        const char* code;
        int error;
    } cases[] = {
        {400, "InvalidArgument", EINVAL}, {401, "Unauthorized", EACCES}, {403, "AccessDenied", EACCES},
        {409, "FileAlreadyExists", EOPNOTSUPP}, {416, "InvalidRange", EINVAL}, {429, "SlowDown", EIO},
        {405, "MethodNotAllowed", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string key = "status/" + std::to_string(c.status);
        // The rule answers one request. If the client tried again, the second request would get
        // past the rule and find no such object, so both the errno and the number of logged
        // requests would differ from what is expected.
        ASSERT_EQ(zelsim->add_fault(FaultRule("error").key_prefix(key).count(1).number("status", c.status).text(
                      "code", c.code)),
                  200);
        LogCapture log;
        const auto r = call({Verb::GET, key});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, c.error);
        // logged_for compares with the target on the wire, so the slash of the key is written %2F
        // here.
        EXPECT_EQ(logged_for("status%2F" + std::to_string(c.status)).size(), 1u) << "not retried";
        EXPECT_EQ(log.count(ALOG_ERROR, std::string("ZELError: Code[") + c.code + "], Message[Injected fault.], EC["),
                  1u);
    }
    // 404 is quiet: no body read, no ERROR line, one attempt.
    LogCapture log;
    const auto r = call({Verb::GET, "status/absent"});
    EXPECT_EQ(std::make_tuple(r.result, r.error, r.status), std::make_tuple(-1, ENOENT, 404));
    // An empty text is found in every line, so this counts ERROR lines whatever they say.
    EXPECT_EQ(log.count(ALOG_ERROR, ""), 0u) << log.all();
    EXPECT_EQ(logged_for("status%2Fabsent").size(), 1u);
}

TEST_F(ZelCallTest, ServerErrorsAreRetried) {
    ClientOptions o = plain_options();
    o.retry_times = 3;
    make_client(o);
    ASSERT_EQ(call({Verb::PUT, "retry/obj", {}, {}, "data"}).result, 0);

    ASSERT_EQ(zelsim->add_fault(FaultRule("error").key_prefix("retry/obj").count(1).number("status", 503)), 200);
    LogCapture log;
    // The body has to be read inside the callback, since the operation belongs to the request that
    // call() destroys on return. The zeroed buffer of eight leaves a terminator after the four
    // bytes read, which the string comparison needs.
    const auto ok = call({Verb::GET, "retry/obj"}, [](auto& op) {
        char buf[8] = {};
        EXPECT_EQ(op.resp.read(buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "data");
    });
    EXPECT_EQ(std::make_tuple(ok.result, ok.status), std::make_tuple(0, 200));
    EXPECT_EQ(log.count(ALOG_ERROR, "Retrying zel request GET http://bkt.zel.test/retry%2Fobj"), 1u);
    EXPECT_EQ(logged_for("retry%2Fobj").size(), 3u);  // the put, the 503, the 200

    // Without a count the rule goes on answering, so the retries meet a 500 too, and the status of
    // the last answer stays in the operation when the client gives up.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").key_prefix("retry/always").number("status", 500)), 200);
    const auto failed = call({Verb::GET, "retry/always"});
    EXPECT_EQ(std::make_tuple(failed.result, failed.error, failed.status), std::make_tuple(-1, EIO, 500));
    EXPECT_EQ(logged_for("retry%2Falways").size(), 4u);  // 1 + retry_times
}

TEST_F(ZelCallTest, ThrottledAnswersAreRetriedWithinTheirBudget) {
    // attempts counts the GETs. After one throttled answer the second attempt succeeds; with two
    // in a row the second attempt is throttled as well and the call ends with EIO.
    struct Case {
        int status;
        const char* code;
        int throttled;  // answers in a row
        int result, error, attempts;
    } cases[] = {
        {503, "QpsLimitExceeded", 1, 0, 0, 2},
        {429, "TotalQpsLimitExceeded", 1, 0, 0, 2},
        {503, "QpsLimitExceeded", 2, -1, EIO, 2},
        {429, "QpsLimitExceeded", 2, -1, EIO, 2},
    };
    // The objects are put with the default time-out, so that a loaded machine
    // cannot fail the set-up; only the reads run on the short budget.
    make_client(plain_options());
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(call({Verb::PUT, "qps/" + std::to_string(i), {}, {}, "q"}).result, 0);
    }
    ClientOptions o = plain_options();
    // With no ordinary retries allowed, a second attempt can come just from the separate allowance
    // for throttled answers.
    o.retry_times = 0;
    o.timeout = 500'000;  // the budget is still one second
    make_client(o);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + std::to_string(c.throttled));
        // n is raised here, so the check of the logged requests below uses n - 1 to name the same
        // object.
        const std::string key = "qps/" + std::to_string(n++);
        ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                        .method("GET")
                                        .key_prefix(key)
                                        .count(c.throttled)
                                        .number("status", c.status)
                                        .text("code", c.code)),
                  200);
        LogCapture log;
        const auto r = call({Verb::GET, key});
        EXPECT_EQ(std::make_tuple(r.result, r.error), std::make_tuple(c.result, c.error));
        // The extra request is the PUT that stored the object, which was logged under the same
        // key.
        EXPECT_EQ(logged_for("qps%2F" + std::to_string(n - 1)).size(), c.attempts + 1u);
        // One retry spends the whole budget: the line is written once, with 0 us left, even when
        // the second answer is throttled too.
        EXPECT_EQ(log.count(ALOG_ERROR, ", 0 us more to retry"), 1u) << log.all();
    }
}

TEST_F(ZelCallTest, ConnectionFailures) {
    ClientOptions o = plain_options();
    // This is 300 ms, well short of the 1,500 ms by which the emulator delays its answer, so an
    // attempt times out rather than finishing late.
    o.timeout = 300'000;
    make_client(o);
    // Each attempt waits out the time-out: three attempts, then ETIMEDOUT.
    ASSERT_EQ(zelsim->add_fault(FaultRule("latency").key_prefix("slow").count(3).number("ms", 1500)), 200);
    LogCapture log;
    const auto slow = call({Verb::GET, "slow"});
    // No answer arrived, so the status is -1 and not an HTTP code.
    EXPECT_EQ(std::make_tuple(slow.result, slow.error, slow.status), std::make_tuple(-1, ETIMEDOUT, -1));
    EXPECT_EQ(log.count(ALOG_ERROR, "operation on [slow] failed!, http connection error "), 1u) << log.all();
    // Three attempts make two retries. The retry line comes once per retry, the line for the
    // failed operation once for the whole call.
    EXPECT_EQ(log.count(ALOG_ERROR, "Retrying zel request GET"), 2u);

    // A reset while the body goes out: EIO once no attempt is left.
    zelsim->clear_faults();
    // The count of 3 covers the three attempts; with a smaller one a later attempt would get
    // through and the PUT would succeed. The body is far longer than the 10 bytes after which the
    // connection is reset, so the failure comes while it is being sent.
    ASSERT_EQ(zelsim->add_fault(FaultRule("reset").key_prefix("reset").count(3).number("after_bytes", 10)), 200);
    const auto reset = call({Verb::PUT, "reset", {}, {}, std::string(100000, 'r')});
    EXPECT_EQ(std::make_tuple(reset.result, reset.error), std::make_tuple(-1, EIO));

    // Nobody listening.
    o.http_proxy = "http://127.0.0.1:1";
    // The client is built again for the new proxy. A refused connection gives EIO, not
    // ECONNREFUSED.
    make_client(o);
    const auto refused = call({Verb::GET, "refused"});
    EXPECT_EQ(std::make_tuple(refused.result, refused.error), std::make_tuple(-1, EIO));
}

TEST_F(ZelCallTest, RequestThatDoesNotFitIsNotSent) {
    make_client(plain_options());
    // The emulator's log may already hold requests, so the checks compare with this count instead
    // of with zero.
    const size_t before = zelsim->requests().size();
    LogCapture log;
    // A query that fills the request buffer (18,000 bytes), and one that fits
    // the line but leaves no room for the signature.
    const auto r = call({Verb::GET, "k", {{"q", std::string(18000, 'v')}}});
    EXPECT_EQ(std::make_tuple(r.result, r.error), std::make_tuple(-1, ENAMETOOLONG));
    EXPECT_EQ(zelsim->requests().size(), before);
    const auto tight = call({Verb::GET, "k", {{"q", std::string(16280, 'v')}}});
    EXPECT_EQ(std::make_tuple(tight.result, tight.error), std::make_tuple(-1, ENAMETOOLONG));
    EXPECT_EQ(zelsim->requests().size(), before);
}

// The service keeps keys of up to 1023 bytes and answers a longer one with
// an error without a body: such a key is refused before anything is sent.
TEST_F(ZelCallTest, KeysLongerThanTheServiceKeepsAreNotSent) {
    make_client(plain_options());
    const std::string longest(1023, 'k');
    // 1,023 bytes is the boundary that must still pass, for storing the object and for finding it
    // again.
    ASSERT_EQ(call({Verb::PUT, longest, {}, {}, "x"}).result, 0);
    EXPECT_EQ(call({Verb::HEAD, longest}).result, 0);
    const size_t before = zelsim->requests().size();
    LogCapture log;
    // One more byte makes 1,024. These four refusals and the one of the wide key below account for
    // the five WARN lines.
    for (const Verb verb : {Verb::HEAD, Verb::GET, Verb::PUT, Verb::DELETE}) {
        const auto r = call({verb, longest + "k"});
        EXPECT_EQ(std::make_tuple(r.result, r.error), std::make_tuple(-1, ENAMETOOLONG)) << int(verb);
    }
    // Characters count by their bytes: 512 two-byte ones are too many.
    std::string wide;
    while (wide.size() < 1024) wide += "\xc3\xa9";
    // The limit applies to the key before escaping: the WARN line gives 1,024 bytes for this key
    // too, although its escaped form is three times as long.
    EXPECT_EQ(call({Verb::GET, wide}).error, ENAMETOOLONG);
    EXPECT_EQ(zelsim->requests().size(), before);
    EXPECT_EQ(log.count(ALOG_WARN, "key of 1024 bytes is longer than the service keeps"), 5u);
}

TEST_F(ZelCallTest, XmlBodies) {
    make_client(plain_options());
    std::string big = "<a>";
    // The tags take 3 and 4 bytes, so taking off 7 brings the body to exactly 16,777,216 bytes,
    // the largest accepted. One byte more is refused on the announced length alone, as the case
    // with a four-byte body shows.
    big.append(16 * 1024 * 1024 - 7, 'x');
    big += "</a>";
    ASSERT_EQ(big.size(), 16u * 1024 * 1024);
    // A missing Content-Length is treated as length 0, like an empty body. A body that ends after
    // 4 of 100 announced bytes gives ECONNRESET, and the log line names both numbers.
    struct Case {
        const char* name;
        FaultRule rule;
        bool parsed;
        // The errno that get_xml_node must leave, or -1 where it is not checked.
        int error;
        const char* log;
    } cases[] = {
        {"empty", FaultRule("respond").text("body", ""), false, EINVAL, "xml length invalid 0"},
        {"over 16 MiB", FaultRule("respond").text("body", "<a/>").number("content_length", 16777217), false, EINVAL,
         "xml length invalid 16777217"},
        {"16 MiB", FaultRule("respond").text("body", big), true, -1, nullptr},
        {"no length", FaultRule("respond").text("body", "<a/>").text("content_length", "none"), false, EINVAL,
         "xml length invalid 0"},
        {"short", FaultRule("respond").text("body", "<a/>").number("content_length", 100), false, ECONNRESET,
         "body read error 4 100"},
        {"not xml", FaultRule("respond").text("body", "<a><b></a>"), false, -1, "failed to parse resp_body"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelsim->add_fault(c.rule.key_prefix("xml").count(1)), 200);
        LogCapture log;
        // get_xml_node reads the body from the live operation, so it runs in the callback.
        // Clearing errno first ties the value checked below to this call and not to the exchange
        // before it.
        call({Verb::GET, "xml"}, [&](auto& op) {
            errno = 0;
            const auto node = get_xml_node(op);
            EXPECT_EQ(!node.is_empty(), c.parsed);
            if (c.parsed) {
                EXPECT_EQ(node["a"].value().size(), big.size() - 7);
            }
            if (c.error >= 0) {
                EXPECT_EQ(errno, c.error);
            }
            if (c.log) {
                EXPECT_EQ(log.count(ALOG_ERROR, c.log), 1u) << log.all();
            }
        });
    }
}

TEST_F(ZelCallTest, MetadataFromHeaders) {
    make_client(plain_options());
    ASSERT_EQ(call({Verb::PUT, "meta/obj", {}, {}, "0123456789"}).result, 0);
    ObjectHeaderMeta meta;
    ASSERT_EQ(call({Verb::HEAD, "meta/obj"}, [&](auto& op) { EXPECT_EQ(ZelClientImpl::fill_meta(op, meta), 0); })
                  .result,
              0);
    // flags has one bit for each of the six fields. The cases below show 1 for the size, 2 for
    // Last-Modified and 32 for the CRC-64; 63 is the six bits together.
    EXPECT_EQ(meta.flags, 63);
    EXPECT_EQ(meta.size, 10);
    EXPECT_EQ(meta.type, "Normal");
    EXPECT_EQ(meta.storage_class, "Standard");
    // The ETag keeps its quotes. Between them is the MD5 of the ten bytes stored.
    EXPECT_EQ(meta.etag, "\"781e5e245d69b566979b86e28d23f2c7\"");
    EXPECT_NE(meta.crc64, 0u);
    EXPECT_GT(meta.mtime, 1'700'000'000);

    // A range's Content-Range gives the whole size.
    ObjectMeta ranged;
    call({Verb::GET, "meta/obj", {}, {{"Range", "bytes=2-4"}, {"x-zel-range-behavior", "standard"}}},
         [&](auto& op) { EXPECT_EQ(ZelClientImpl::fill_meta(op, ranged), 0); });
    EXPECT_EQ(ranged.size, 10);

    // The size accounts for the 1 in these flags. The bit for Last-Modified says that the header
    // was there, not that it could be read: the date cut to 28 characters and the empty one both
    // give 3 with an mtime of 0. The bit for the CRC-64 needs a usable number, so 2^64, one past
    // the range of uint64_t, gives 1, while 2^64-1 gives 33.
    struct Case {
        const char* name;
        std::string headers;  // JSON object
        int result;
        uint8_t flags;
        time_t mtime;
        uint64_t crc64;
    } cases[] = {
        {"29 characters", R"({"Last-Modified":"Tue, 15 Nov 1994 08:12:31 GMT"})", 0, 3, 784887151, 0},
        {"28 characters", R"({"Last-Modified":"Tue, 15 Nov 1994 08:12:31 GM"})", 0, 3, 0, 0},
        {"empty date", R"({"Last-Modified":""})", 0, 3, 0, 0},
        // A CRC-64 that is no number is left out, as if there were none.
        {"crc abc", R"({"x-zel-hash-crc64ecma":"abc"})", 0, 1, 0, 0},
        {"crc 123abc", R"({"x-zel-hash-crc64ecma":"123abc"})", 0, 1, 0, 0},
        {"crc 2^64", R"({"x-zel-hash-crc64ecma":"18446744073709551616"})", 0, 1, 0, 0},
        {"crc 2^64-1", R"({"x-zel-hash-crc64ecma":"18446744073709551615"})", 0, 33, 0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").key_prefix("meta/canned").count(1).raw("headers", c.headers)),
                  200);
        ObjectHeaderMeta m;
        LogCapture log;
        call({Verb::HEAD, "meta/canned"}, [&](auto& op) { EXPECT_EQ(ZelClientImpl::fill_meta(op, m), c.result); });
        EXPECT_EQ(std::make_tuple(m.flags, m.mtime, m.crc64), std::make_tuple(c.flags, c.mtime, c.crc64));
        // A date of the wrong length is reported, an empty one is passed over without a line.
        EXPECT_EQ(log.count(ALOG_ERROR, "invalid lastmodified time: "), std::string(c.name) == "28 characters" ? 1u : 0u);
        // Flags of 1 mark the three cases whose CRC-64 was refused. They owe the WARN line, and
        // the others must not have it.
        EXPECT_EQ(log.count(ALOG_WARN, "no CRC-64: left out"), c.flags == 1 ? 1u : 0u);
    }
    // No size at all: an answer that cannot be right.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").key_prefix("meta/none").count(1).text("content_length", "none")),
              200);
    ObjectMeta none;
    call({Verb::HEAD, "meta/none"}, [&](auto& op) {
        // errno starts with a different value, so finding EIO afterwards shows that fill_meta set
        // it.
        errno = EAGAIN;
        EXPECT_EQ(ZelClientImpl::fill_meta(op, none), -1);
        EXPECT_EQ(errno, EIO);
    });
    EXPECT_EQ(none.flags, 0);
}

TEST_F(ZelCallTest, Crc64Checks) {
    make_client(plain_options());
    // A missing header passes with a WARN, whereas one that cannot be read fails just like a wrong
    // number. With no expected value the header is not compared.
    struct Case {
        const char* header;  // null: none
        // A pointer, so that null can mean "do not check" and stay distinct from an expected value
        // of zero.
        const uint64_t* expected;
        int result;
    };
    const uint64_t v123 = 123;
    // Read as a HEAD reads it: a value that only starts with the digits is no CRC-64.
    const Case cases[] = {
        {"123", nullptr, 0}, {nullptr, &v123, 0}, {"abc", &v123, -1},
        {"123abc", &v123, -1}, {"124", &v123, -1}, {"123", &v123, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "none");
        FaultRule rule("respond");
        if (c.header) rule.raw("headers", std::string(R"({"x-zel-hash-crc64ecma":")") + c.header + "\"}");
        ASSERT_EQ(zelsim->add_fault(rule.key_prefix("crc").count(1)), 200);
        LogCapture log;
        call({Verb::PUT, "crc", {}, {}, "x"}, [&](auto& op) {
            errno = 0;
            EXPECT_EQ(verify_crc64_if_needed(op, "crc", c.expected), c.result);
            if (c.result < 0) {
                EXPECT_EQ(errno, EIO);
            }
        });
        if (!c.header && c.expected) {
            EXPECT_EQ(log.count(ALOG_WARN, "crc64 not found in object crc"), 1u);
        }
        if (c.result < 0) {
            // The line quotes the header as received, so 123abc appears in full. The failing cases
            // all have a header, which this concatenation relies on because it cannot take a null
            // pointer.
            EXPECT_EQ(log.count(ALOG_ERROR, std::string("crc64 mismatch of object: crc, expected: 123, actual: ") +
                                                c.header),
                      1u);
        }
    }
}

TEST_F(ZelCallTest, HttpsThroughTheProxyTunnel) {
    // OpenSSL takes its trusted certificates from this variable, so the emulator's CA has to be
    // named before the first TLS connection. The setting stays for the rest of the process.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", zelsim->ca_file().c_str(), 1), 0);
    for (std::string_view region : {std::string_view(), testing::kRegion}) {
        ClientOptions o = plain_options();
        // The proxy from plain_options stays in force, so the https endpoint is reached by a
        // CONNECT through the emulator.
        o.endpoint = "https://zel.test";
        o.region = region;
        make_client(o, testing::token_key());
        EXPECT_FALSE(client->plain_http());
        const std::string key = "tls/" + std::string(region.empty() ? "v1" : "v4");
        EXPECT_EQ(call({Verb::PUT, key, {}, {{"content-type", "text/plain"}}, "secret data"}).result, 0);
        std::string body;
        EXPECT_EQ(call({Verb::GET, key}, [&](auto& op) {
                      char buf[64];
                      // A read may return less than the buffer holds, so the loop goes on until 0
                      // for the end or a negative value for an error. The comparison below catches
                      // a body cut short.
                      for (ssize_t n; (n = op.resp.read(buf, sizeof(buf))) > 0;) body.append(buf, n);
                  }).result,
                  0);
        EXPECT_EQ(body, "secret data");
    }
    size_t tunnels = 0;
    for (const auto& r : zelsim->requests()) tunnels += r.method == "CONNECT" && r.target == "bkt.zel.test:443";
    // A lower bound and not an exact number, since one tunnel can carry several requests.
    EXPECT_GE(tunnels, 1u);
    // Requests inside the tunnel are logged as well: here the PUT and the GET of the pass with a
    // region.
    EXPECT_EQ(logged_for("tls%2Fv4").size(), 2u);
}

TEST_F(ZelCallTest, BindAddressesAreUsed) {
    ClientOptions o = plain_options();
    // On Linux the whole 127 block is local, so these addresses need no set-up. The emulator sees
    // them as its peer, and the check accepts either because the test does not fix which one a
    // connection takes.
    o.bind_ips = "127.0.0.2,127.0.0.3";
    make_client(o);
    ASSERT_EQ(call({Verb::PUT, "bound", {}, {}, "b"}).result, 0);
    ASSERT_EQ(call({Verb::GET, "bound"}).result, 0);
    const auto logged = logged_for("bound");
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& r : logged) {
        EXPECT_TRUE(r.peer_address() == "127.0.0.2" || r.peer_address() == "127.0.0.3") << r.peer;
    }
}

TEST_F(ZelCallTest, NoSecretReachesTheLog) {
    // The passes sign without and with a region, and each has a request that succeeds and one that
    // is refused, so the lines written on failure are searched too.
    for (std::string_view region : {std::string_view(), testing::kRegion}) {
        ClientOptions o = plain_options();
        o.region = region;
        make_client(o, testing::token_key());
        LogCapture log;
        ASSERT_EQ(call({Verb::PUT, "quiet/obj", {}, {}, "payload"}).result, 0);
        // The rule names no method, so it is added after the PUT, which would otherwise take the
        // 403 meant for the GET.
        ASSERT_EQ(zelsim->add_fault(FaultRule("error").key_prefix("quiet/").count(1).number("status", 403)), 200);
        EXPECT_EQ(call({Verb::GET, "quiet/obj"}).error, EACCES);
        const std::string text = log.all();
        // These two checks show that the capture really holds the client's lines. Without them an
        // empty log would pass the search for secrets below.
        EXPECT_NE(text.find("Sending zel request PUT http://bkt.zel.test/quiet%2Fobj Range[]"), std::string::npos);
        EXPECT_NE(text.find("Got zel response GET http://bkt.zel.test/quiet%2Fobj Range[], code=403"),
                  std::string::npos);
        for (std::string_view secret : {testing::kTokenSecret, testing::kToken, std::string_view("Signature="),
                                        std::string_view("ZEL tid:")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
