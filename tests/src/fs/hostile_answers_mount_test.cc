// Answers of the service that cannot be right, through a real FUSE mount of
// a bucket on the emulator whose answers a rule rewrites, as a broken
// middlebox or an attacker on the path would: they never become file data,
// a name or a silent success. Listed entries that cannot be the directory's
// are left out with a WARN naming them, the rest listed; a size that is no
// size, a redirect away from the service or of a write, and a page that
// cannot be read fail with EIO and an ERROR line; and the mount goes on
// serving the good entries and files.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::byte_pattern;
using zelfs::testing::FaultRule;
using zelfs::testing::FuseMount;
using zelfs::testing::read_whole_file;
using zelfs::testing::write_whole_file;

// What reading a directory or a file gave: the names in order ("." and ".."
// left out) or the bytes, and the errno of a failure, 0 for none.
struct Outcome {
    std::vector<std::string> names;
    std::string bytes;
    int error = 0;
};

Outcome list(const std::string& dir) {
    Outcome out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {{}, {}, errno};
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            out.error = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.names.push_back(e->d_name);
    }
    ::closedir(d);
    std::sort(out.names.begin(), out.names.end());
    return out;
}

Outcome read(const std::string& path) {
    Outcome out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {{}, {}, errno};
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) out.error = errno;
        if (n <= 0) break;
        out.bytes.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::string object_entry(const std::string& key, const std::string& size, const std::string& etag = "\"e\"") {
    return "<Contents><Key>" + key + "</Key><Size>" + size +
           "</Size><LastModified>2024-05-01T12:00:03.000Z</LastModified><ETag>" + etag + "</ETag></Contents>";
}

std::string prefix_entry(const std::string& prefix) {
    return "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
}

class HostileAnswersMountTest : public testing::ZelsimFsTest {
protected:
    // Every GET of a key beginning with `key` ("" for every listing too) is
    // answered so until the faults are cleared.
    void answer_gets(const std::string& key, const std::string& body, const char* content_length = nullptr) {
        FaultRule rule = FaultRule("respond").method("GET").key_prefix(key).text("body", body);
        if (content_length) rule.raw("content_length", content_length);
        ASSERT_EQ(zelsim->add_fault(rule), 200);
    }
    // The ETag the service gives the object: a listing that names another
    // one tells the mount of a version whose bytes it no longer serves.
    static std::string etag_of(TreeFs& fs, const std::string& path) {
        struct stat st {};
        std::string etag;
        EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); }), 0) << path;
        return etag;
    }
};

// A page of the listing of h1/ that holds, beside the directory's true
// entries, one that cannot be among them: the true entries are listed once
// each, the other is left out with a WARN naming it, and the files read.
TEST_F(HostileAnswersMountTest, ListedEntriesThatCannotBeTheDirectorysAreLeftOut) {
    put("h1/good1", "one");
    put("h1/good2", "two");
    put("h1/sub/x", "x");
    struct Case {
        const char* name;
        std::string objects;   // after the true objects
        std::string prefixes;  // after the true prefix
        const char* warning;
    } cases[] = {
        {"a key twice", object_entry("h1/good1", "3"), "", "left out key h1/good1, listed twice"},
        {"a prefix twice", "", prefix_entry("h1/sub/"), "left out prefix h1/sub/, listed twice"},
        {"a key beside the prefix", object_entry("h1xyzfile", "1"), "", "left out key h1xyzfile, which lies outside"},
        {"a key of another directory", object_entry("h0/zz", "1"), "", "left out key h0/zz, which lies outside"},
        {"a prefix outside", "", prefix_entry("outside/"), "left out prefix outside/, which lies outside"},
        {"a key with a NUL", object_entry("h1/nul&#0;x", "1"), "", "left out key h1/nul\\x00x, which holds a NUL"},
        {"a size that is no number", object_entry("h1/abc", "abc"), "", "left out key h1/abc, listed with size abc"},
        {"a size of 2^62", object_entry("h1/huge", "4611686018427387904"), "", "listed with size 4611686018427387904"},
        {"a size of 2^63-1", object_entry("h1/max", "9223372036854775807"), "", "listed with size 9223372036854775807"},
        {"a negative size", object_entry("h1/neg", "-1"), "", "left out key h1/neg, listed with size -1"},
        {"a key up and out", object_entry("h1/../x", "1"), "", "skipped file obj h1/../x in list results"},
        {"a key up twice", object_entry("h1/a/../../b", "1"), "", "skipped file obj h1/a/../../b in list results"},
        {"a key with an empty step", object_entry("h1/a//b", "1"), "", "skipped file obj h1/a//b in list results"},
        {"a prefix with an empty step", "", prefix_entry("h1/sub//"), "skipped dir obj h1/sub// in list results"},
        {"a prefix without its slash", "", prefix_entry("h1/sub"), "skipped dir obj h1/sub in list results"},
    };
    TreeFs& fs = make_fs();
    const std::string good = object_entry("h1/good1", "3", etag_of(fs, "/h1/good1")) +
                             object_entry("h1/good2", "3", etag_of(fs, "/h1/good2"));
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(::stat(mnt.path("h1").c_str(), &st), 0) << strerror(errno);
    const std::vector<std::string> expected = {"good1", "good2", "sub"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_gets("", "<ListBucketResult>" + good + c.objects + prefix_entry("h1/sub/") + c.prefixes +
                            "</ListBucketResult>");
        const Outcome listed = list(mnt.path("h1"));
        zelsim->clear_faults();
        EXPECT_EQ(listed.error, 0) << strerror(listed.error);
        EXPECT_EQ(listed.names, expected);
        EXPECT_TRUE(logged(c.warning)) << log.all();
        EXPECT_EQ(read(mnt.path("h1/good1")).bytes, "one");
    }
    EXPECT_EQ(list(mnt.path("h1")).names, expected);
    EXPECT_EQ(read(mnt.path("h1/good2")).bytes, "two");
    EXPECT_EQ(read(mnt.path("h1/sub/x")).bytes, "x");
}

// A page that cannot be read fails the listing with EIO, an I/O error and
// not a fault of what was asked; the next listing serves again.
TEST_F(HostileAnswersMountTest, AListingPageThatCannotBeReadIsAnIOError) {
    put("h1/good1", "one");
    const std::string entry = object_entry("h1/good1", "3");
    struct Case {
        const char* name;
        std::string body;
        const char* content_length;  // announced instead of the body's, or null
        const char* error;
    } cases[] = {
        {"not XML", "<a><b></a>", nullptr, "failed to parse xml resp_body"},
        {"cut short", "<ListBucketResult>" + entry, "4000", "failed to parse xml resp_body"},
        {"no result", "<Other>" + entry + "</Other>", nullptr, "unexpected empty response"},
        {"an entry without its size", "<ListBucketResult><Contents><Key>h1/x</Key></Contents></ListBucketResult>",
         nullptr, "unexpected response: missing required fields"},
    };
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(::stat(mnt.path("h1").c_str(), &st), 0) << strerror(errno);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_gets("", c.body, c.content_length);
        const Outcome listed = list(mnt.path("h1"));
        zelsim->clear_faults();
        EXPECT_EQ(listed.error, EIO) << strerror(listed.error);
        EXPECT_TRUE(logged(c.error)) << log.all();
        EXPECT_EQ(list(mnt.path("h1")).names, std::vector<std::string>{"good1"});
    }
    EXPECT_EQ(read(mnt.path("h1/good1")).bytes, "one");
}

// Pages whose markers lead back to a position the listing was at (the
// first names A, the one from A names B, the one from B names A again)
// would be listed round for ever: the listing fails with EIO at the first
// page that leads back, and the next listing serves again.
TEST_F(HostileAnswersMountTest, ListingPagesThatLeadRoundFail) {
    put("h1/good1", "one");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(::stat(mnt.path("h1").c_str(), &st), 0) << strerror(errno);
    for (int page = 0; page < 8; ++page) {
        const std::string token = page % 2 ? "B" : "A";
        const std::string body = "<ListBucketResult>" + object_entry("h1/e" + std::to_string(page), "1") +
                                 "<NextContinuationToken>" + token + "</NextContinuationToken></ListBucketResult>";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", body)), 200);
    }
    const size_t from = request_mark();
    const Outcome listed = list(mnt.path("h1"));
    const size_t pages = requests_after(from, "GET").size();
    zelsim->clear_faults();
    EXPECT_EQ(listed.error, EIO) << strerror(listed.error);
    EXPECT_EQ(pages, 3u);
    EXPECT_TRUE(logged("listing of /h1 goes round: a page leads back to A")) << log.all();
    EXPECT_EQ(list(mnt.path("h1")).names, std::vector<std::string>{"good1"});
}

// A HEAD that gives no size of 0 to 2^50 bytes for an object of 3 MiB:
// stat fails with EIO and one ERROR line, never shows an empty file; once
// the answers are right again the object stats and reads whole.
TEST_F(HostileAnswersMountTest, AnObjectSizeThatIsNoSizeFailsTheStat) {
    const std::string data = byte_pattern(3 << 20, 5);
    struct Case {
        const char* name;
        const char* length;  // the Content-Length header, or null for none
    } cases[] = {
        {"negative", "-1"},
        {"not a number", "abc"},
        {"2^63", "9223372036854775808"},
        {"past 2^50", "1125899906842625"},
        {"digits then text", "3145728abc"},
        {"none", nullptr},
    };
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "big" + std::to_string(n++);
        put(name, data);
        std::string headers = R"({"ETag":"\"e\"","Last-Modified":"Tue, 15 Nov 1994 08:12:31 GMT")";
        if (c.length) headers += std::string(R"(,"Content-Length":")") + c.length + "\"";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                        .method("HEAD")
                                        .key_prefix(name)
                                        .raw("headers", headers + "}")
                                        .text("content_length", "none")),
                  200);
        const std::string line = c.length ? std::string("gives Content-Length ") + c.length + ", no object size"
                                          : "Unexpected http response header";
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::stat(mnt.path(name).c_str(), &st), -1) << "size " << st.st_size;
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(log.count(ALOG_ERROR, line), 1u) << log.all();
        zelsim->clear_faults();
        ASSERT_EQ(::stat(mnt.path(name).c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, off_t(data.size()));
        EXPECT_TRUE(read(mnt.path(name)).bytes == data);
    }
}

// A ranged read answered with a Content-Length that is no size is read by
// nothing: it fails with EIO and an ERROR line, never gives an empty file.
TEST_F(HostileAnswersMountTest, AReadAnsweredWithALengthThatIsNoSizeFails) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    int n = 0;
    for (const char* length : {"abc", "-3", "3abc"}) {
        SCOPED_TRACE(length);
        const std::string name = "g" + std::to_string(n++);
        put(name, "abc");
        const std::string headers =
            R"({"Content-Range":"bytes 0-2/3","Content-Length":")" + std::string(length) + "\"}";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                        .method("GET")
                                        .key_prefix(name)
                                        .number("status", 206)
                                        .raw("headers", headers)
                                        .text("body", "abc")
                                        .text("content_length", "none")),
                  200);
        const Outcome got = read(mnt.path(name));
        zelsim->clear_faults();
        EXPECT_EQ(got.error, EIO) << "read [" << got.bytes << "]";
        EXPECT_GE(log.count(ALOG_ERROR, "Get object " + name + " answered Content-Length " + length + ", no size"), 1u)
            << log.all();
        EXPECT_EQ(read(mnt.path(name)).bytes, "abc");
    }
}

// A ranged read answered with a 206 that is not the file's bytes: one that
// names another ETag, whatever its Content-Range says of the total, or whose
// Content-Range names other bytes than the range asked for or than the body
// holds, fails with EIO and never gives those bytes. A 206 of the file's
// version with an unknown total is read.
TEST_F(HostileAnswersMountTest, ARangedAnswerThatIsNotTheFilesBytesFails) {
    struct Case {
        const char* name;
        const char* range;
        bool other_etag;
        const char* body;
        bool served;
    } cases[] = {
        {"another ETag, unknown total", "bytes 0-2/*", true, "xyz", false},
        {"another ETag, known total", "bytes 0-2/3", true, "xyz", false},
        {"a range shorter than the body", "bytes 0-1/3", false, "xyz", false},
        {"a range longer than the body", "bytes 0-3/*", false, "xyz", false},
        {"a range that is no range", "bytes 0-x/3", false, "xyz", false},
        {"the file's ETag, unknown total", "bytes 0-2/*", false, "abc", true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) put("r" + std::to_string(i), "abc");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "r" + std::to_string(n++);
        const std::string etag = c.other_etag ? "\"other\"" : etag_of(fs, "/" + name);
        const std::string headers =
            "{\"Content-Range\":" + FaultRule::quote(c.range) + ",\"ETag\":" + FaultRule::quote(etag) + "}";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                        .method("GET")
                                        .key_prefix(name)
                                        .number("status", 206)
                                        .raw("headers", headers)
                                        .text("body", c.body)),
                  200);
        const Outcome got = read(mnt.path(name));
        zelsim->clear_faults();
        if (c.served) {
            EXPECT_EQ(got.error, 0) << strerror(got.error);
            EXPECT_EQ(got.bytes, "abc");
        } else {
            EXPECT_EQ(got.error, EIO) << "read [" << got.bytes << "]";
            EXPECT_EQ(got.bytes, "");
        }
        EXPECT_EQ(read(mnt.path(name)).bytes, "abc");
    }
}

// An append to an object whose HEAD gives a CRC-64 that is no number: the
// CRC-64 is left out with a WARN, as if the answer had none, instead of
// being taken for 0 and failing the append that landed.
TEST_F(HostileAnswersMountTest, ACrc64ThatIsNoNumberIsLeftOut) {
    put("big", "0123456789");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                    .method("HEAD")
                                    .key_prefix("big")
                                    .raw("headers", R"({"ETag":"\"e\"","x-zel-object-type":"Normal",)"
                                                    R"("x-zel-storage-class":"Standard","x-zel-hash-crc64ecma":"abc"})")
                                    .number("content_length", 10)),
              200);
    const int fd = ::open(mnt.path("big").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    EXPECT_EQ(::close(fd), 0) << strerror(errno);
    zelsim->clear_faults();
    EXPECT_EQ(get("big"), "0123456789x");
    EXPECT_GE(log.count(ALOG_WARN, "gives crc64 abc, no CRC-64: left out"), 1u) << log.all();
}

// A read redirected away from the service's own scheme, host and port fails
// with EIO and an ERROR line naming the status and the host, and nothing is
// asked there; within the service's origin a read follows its redirect.
TEST_F(HostileAnswersMountTest, AReadFollowsARedirectOnlyWithinTheServicesOrigin) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const std::string origin = bucket + ".zel.test";
    struct Case {
        const char* name;
        int status;
        std::string location;
        std::string error;  // empty: followed
    } cases[] = {
        {"another host", 302, "http://evil.zel.test/payload", "redirect 302 of GET to host evil.zel.test refused"},
        {"another port", 307, "http://127.0.0.1:9/x", "redirect 307 of GET to host 127.0.0.1:9 refused"},
        {"https", 301, "https://" + origin + "/file3", "redirect 301 of GET to host " + origin + " refused"},
        {"the same object", 302, "http://" + origin + "/file4", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "file" + std::to_string(++n);
        put(name, "abc");
        // Once for the one that is followed: it leads back to the same object.
        FaultRule rule = FaultRule("respond")
                             .method("GET")
                             .key_prefix(name)
                             .number("status", c.status)
                             .raw("headers", R"({"Location":")" + c.location + "\"}");
        if (c.error.empty()) rule.count(1);
        ASSERT_EQ(zelsim->add_fault(rule), 200);
        const Outcome got = read(mnt.path(name));
        zelsim->clear_faults();
        if (!c.error.empty()) {
            EXPECT_EQ(got.error, EIO) << got.bytes;
            EXPECT_GE(log.count(ALOG_ERROR, c.error), 1u) << log.all();
        } else {
            EXPECT_EQ(got.error, 0) << strerror(got.error);
            EXPECT_EQ(got.bytes, "abc");
        }
        EXPECT_EQ(read(mnt.path(name)).bytes, "abc");
    }
    for (const auto& r : zelsim->requests()) {
        EXPECT_TRUE(r.host.ends_with(".zel.test") && r.host != "evil.zel.test") << r.host;
    }
}

// A write answered with a redirect, even one to the service's own origin,
// is not done: 303 would turn the upload into a read and report it stored.
// The close fails with EIO and an ERROR line, and nothing is stored.
TEST_F(HostileAnswersMountTest, AWriteAnsweredWithARedirectFails) {
    put("file", "abc");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    for (const int status : {303, 307}) {
        SCOPED_TRACE(status);
        const std::string name = "written" + std::to_string(status);
        const std::string headers = R"({"Location":"http://)" + bucket + R"(.zel.test/file"})";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                        .method("PUT")
                                        .key_prefix(name)
                                        .number("status", status)
                                        .raw("headers", headers)),
                  200);
        const int fd = ::open(mnt.path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(::write(fd, "data", 4), 4);
        errno = 0;
        EXPECT_EQ(::close(fd), -1);
        EXPECT_EQ(errno, EIO);
        zelsim->clear_faults();
        EXPECT_FALSE(exists(name));
        const std::string line =
            "redirect " + std::to_string(status) + " of PUT to host " + bucket + ".zel.test refused";
        EXPECT_GE(log.count(ALOG_ERROR, line), 1u) << log.all();
    }
    ASSERT_TRUE(write_whole_file(mnt.path("after"), "served"));
    EXPECT_EQ(get("after"), "served");
    EXPECT_EQ(get("file"), "abc");
}

// A file written in parts whose upload the service starts with an answer
// that names no upload: the close fails with EIO, an I/O error and not a
// fault of what was asked, and nothing is stored.
TEST_F(HostileAnswersMountTest, AnUploadStartedWithoutAnUploadIdIsAnIOError) {
    ZelFsOptions options;
    options.upload_buffer_size = 1 << 20;  // a file of 3 MiB goes up in parts
    TreeFs& fs = make_fs(options);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("POST").key_prefix("parts").text(
                  "body", "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>")),
              200);
    const int fd = ::open(mnt.path("parts").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string data = byte_pattern(3 << 20, 2);
    int error = 0;
    for (size_t at = 0; at < data.size() && !error; at += 1 << 16) {
        if (::write(fd, data.data() + at, 1 << 16) < 0) error = errno;
    }
    if (::close(fd) != 0 && !error) error = errno;
    zelsim->clear_faults();
    EXPECT_EQ(error, EIO) << strerror(error);
    EXPECT_GE(log.count(ALOG_ERROR, "invalid response with no upload id provided"), 1u) << log.all();
    EXPECT_FALSE(exists("parts"));
    ASSERT_TRUE(write_whole_file(mnt.path("after"), data));
    EXPECT_TRUE(get("after") == data);
}

// A connection that the service resets under a write: the write fails with
// EIO, and the log names the reset, not a stale wake-up reason.
TEST_F(HostileAnswersMountTest, AConnectionResetIsLoggedWithItsCause) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(zelsim->add_fault(FaultRule("reset").method("PUT").key_prefix("reset").number("after_bytes", 10)), 200);
    EXPECT_FALSE(write_whole_file(mnt.path("reset"), byte_pattern(3000, 1)));
    zelsim->clear_faults();
    EXPECT_EQ(log.count(ALOG_ERROR, "operation on [reset] failed!, http connection error errno=104("), 1u)
        << log.all();
    EXPECT_EQ(log.count(ALOG_ERROR, "errno=6("), 0u) << log.all();
    ASSERT_TRUE(write_whole_file(mnt.path("after"), "served"));
    EXPECT_EQ(read_whole_file(mnt.path("after")), "served");
}

}  // namespace
}  // namespace ZelFileSystem
