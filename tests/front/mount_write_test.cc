// Writing through `zelfs2 mount` of a zelsim bucket in the default streaming
// mode, with the tools users write with (cp, cat >>, rm) and plain system
// calls: what reaches the bucket is read back byte for byte through a second,
// fresh mount, and the request log shows how it was sent. Faults of the
// service at close (a lost answer, a wrong CRC-64, a completion that fails)
// give the close the outcome the bucket shows, appendable and random-write
// files too, and a failed close is not followed by a landing at release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/call_errno.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::err;
using zelfs::testing::FaultRule;
using zelfs::testing::LoggedRequest;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr int64_t kMiB = 1 << 20;
// The upload buffer, one part of a multipart upload (the default).
constexpr int64_t B = 8 * kMiB;

class MountWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zelsim_.started());
        mount_ = std::make_unique<ZelsimMount>(zelsim_);
        ASSERT_EQ(mount_->start().status, 0) << mount_->start().err << mount_->log();
    }

    // The objects' bytes as a fresh mount reads them, "<missing>" for none.
    std::vector<std::string> read_back(const std::vector<std::string>& names) {
        ZelsimMount fresh(zelsim_);
        EXPECT_EQ(fresh.start().status, 0) << fresh.start().err;
        std::vector<std::string> out;
        for (const auto& name : names) out.push_back(zelfs::testing::read_whole_file(fresh.path(name)));
        return out;
    }
    std::string read_back(const std::string& name) {
        return read_back(std::vector<std::string>{name}).front();
    }
    // The next put of a key beginning with `key` is refused.
    void deny_next_put(const std::string& key) {
        ASSERT_EQ(zelsim_.add_fault(FaultRule("error")
                                        .method("PUT")
                                        .key_prefix(key)
                                        .count(1)
                                        .number("status", 403)
                                        .text("code", "AccessDenied")),
                  200);
    }

    // Requests of the bucket's key `name` (query included) logged after `from`.
    std::vector<LoggedRequest> requests_of(const std::string& name, size_t from = 0) const {
        const std::string target = "http://demo.zel.test/" + name;
        std::vector<LoggedRequest> out;
        const auto all = zelsim_.requests();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string& t = all[i].target;
            if (t == target || t.starts_with(target + "?")) out.push_back(all[i]);
        }
        return out;
    }
    size_t mark() const { return zelsim_.requests().size(); }

    // Writes `data` to a new file of `m`, switches `fault` on once every
    // write has returned, so that it meets what the close sends, and closes:
    // the close's errno, or 0.
    int close_under_fault(const ZelsimMount& m, const std::string& name, const std::string& data,
                          const FaultRule& fault) {
        const int fd = ::open(m.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        for (size_t at = 0; fd >= 0 && at < data.size();) {
            const ssize_t n = ::write(fd, data.data() + at, std::min<size_t>(data.size() - at, kMiB));
            EXPECT_GT(n, 0) << strerror(errno);
            if (n <= 0) break;
            at += size_t(n);
        }
        EXPECT_EQ(zelsim_.add_fault(fault), 200);
        return err(::close(fd));
    }

    // What each request that writes or removes did: PUT (a whole object),
    // INIT, PART, COPY (a part copied on the server), COMPLETE, ABORT, DELETE.
    static std::vector<std::string> shape(const std::vector<LoggedRequest>& requests) {
        std::vector<std::string> out;
        for (const auto& r : requests) {
            const size_t q = r.target.find('?');
            const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
            const bool upload = query.find("uploadId=") != std::string::npos;
            if (r.method == "POST") {
                out.push_back(upload ? "COMPLETE" : "INIT");
            } else if (r.method == "PUT" && query.find("partNumber=") != std::string::npos) {
                out.push_back(r.header("x-zel-copy-source") ? "COPY" : "PART");
            } else if (r.method == "PUT") {
                out.push_back("PUT");
            } else if (r.method == "DELETE") {
                out.push_back(upload ? "ABORT" : "DELETE");
            }
        }
        return out;
    }

    // The uploads of `requests` that got a part and were neither completed
    // nor aborted: their parts stay stored, unseen and billed.
    static std::set<std::string> uploads_left(const std::vector<LoggedRequest>& requests) {
        std::set<std::string> left;
        for (const auto& r : requests) {
            const size_t at = r.target.find("uploadId=");
            if (at == std::string::npos) continue;
            const size_t from = at + std::strlen("uploadId=");
            const std::string id = r.target.substr(from, r.target.find('&', from) - from);
            if (r.method == "PUT" && r.status == 200) left.insert(id);
            const bool ended = (r.method == "POST" && r.status == 200) || (r.method == "DELETE" && r.status == 204);
            if (ended) left.erase(id);
        }
        return left;
    }

    TempDir local_;
    Zelsim zelsim_{mount_zelsim_args()};
    std::unique_ptr<ZelsimMount> mount_;
};

// cp of files around one buffer and of a large one: each arrives whole, one
// put below a buffer and a multipart upload from one buffer on.
TEST_F(MountWriteTest, CpAroundTheBufferSizeAndOfALargeFile) {
    struct Case {
        const char* name;
        int64_t size;
        std::vector<std::string> requests;  // by shape
    };
    const std::vector<Case> cases = {
        {"below-one-buffer", B - 1, {"PUT"}},
        {"one-buffer", B, {"INIT", "PART", "COMPLETE"}},
        {"one-buffer-and-a-byte", B + 1, {"INIT", "PART", "PART", "COMPLETE"}},
        {"large",
         6 * B + 12345,
         {"INIT", "PART", "PART", "PART", "PART", "PART", "PART", "PART", "COMPLETE"}},
        {"empty", 0, {"PUT"}},
    };
    std::vector<std::string> names, written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = byte_pattern(c.size, char(c.size));
        const std::string src = local_.sub(c.name);
        ASSERT_TRUE(write_whole_file(src, data));
        const size_t before = mark();
        ASSERT_EQ(run_shell("cp " + shell_quoted(src) + " " + shell_quoted(mount_->path(c.name))), 0)
            << mount_->log();
        EXPECT_EQ(shape(requests_of(c.name, before)), c.requests);
        struct stat st {};
        ASSERT_EQ(err(::stat(mount_->path(c.name).c_str(), &st)), 0);
        EXPECT_EQ(st.st_size, c.size);
        names.push_back(c.name);
        written.push_back(data);
    }
    const std::vector<std::string> stored = read_back(names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(stored[i] == written[i]) << names[i] << ": the object differs from what cp wrote";
    }
}

// cat >> onto objects that exist: below one buffer the object is fetched and
// put again, from one buffer on its parts are copied on the server; either
// way the object is the old bytes followed by the new ones.
TEST_F(MountWriteTest, CatAppendsToExistingObjects) {
    struct Case {
        const char* name;
        int64_t old_size, added;
        std::vector<std::string> requests;  // by shape, in sorted order
    };
    const std::vector<Case> cases = {
        {"small", 1000, 5000, {"PUT"}},
        // Two whole parts copied, the last half part fetched and sent again with the new bytes.
        {"beyond-a-buffer", 2 * B + B / 2, 3 * kMiB, {"COMPLETE", "COPY", "COPY", "INIT", "PART"}},
    };
    std::vector<std::string> names, written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_data = byte_pattern(c.old_size, 1), added = byte_pattern(c.added, 2);
        ASSERT_TRUE(write_whole_file(local_.sub("old"), old_data));
        ASSERT_TRUE(write_whole_file(local_.sub("added"), added));
        ASSERT_EQ(
            run_shell("cp " + shell_quoted(local_.sub("old")) + " " + shell_quoted(mount_->path(c.name))), 0);
        const size_t before = mark();
        ASSERT_EQ(run_shell("cat " + shell_quoted(local_.sub("added")) + " >> " +
                            shell_quoted(mount_->path(c.name))),
                  0)
            << mount_->log();
        const auto requests = requests_of(c.name, before);
        std::vector<std::string> sent = shape(requests);
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.requests);
        // The old bytes that are not copied on the server are fetched once.
        const int64_t fetched = c.old_size % B;
        int gets = 0;
        for (const auto& r : requests) {
            if (r.method != "GET") continue;
            ++gets;
            const std::string* range = r.header("Range");
            EXPECT_TRUE(range && *range == "bytes=" + std::to_string(c.old_size - fetched) + "-" +
                                               std::to_string(c.old_size - 1))
                << (range ? *range : "no range");
        }
        EXPECT_EQ(gets, 1);
        struct stat st {};
        ASSERT_EQ(err(::stat(mount_->path(c.name).c_str(), &st)), 0);
        EXPECT_EQ(st.st_size, c.old_size + c.added);
        names.push_back(c.name);
        written.push_back(old_data + added);
    }
    const std::vector<std::string> stored = read_back(names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(stored[i] == written[i]) << names[i] << ": the object is not the old bytes and the new";
    }
}

// One writer per file: a second handle's write is refused while the first
// has unflushed bytes, and what the first wrote is what the bucket gets.
TEST_F(MountWriteTest, ASecondWriterOfTheSameFileIsRefused) {
    const std::string path = mount_->path("f");
    const int first = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(first, 0) << strerror(errno);
    ASSERT_EQ(::write(first, "first", 5), 5);
    const int second = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(second, 0) << strerror(errno);
    EXPECT_EQ(err(::pwrite(second, "second", 6, 5)), EBUSY);
    EXPECT_EQ(err(::pwrite(second, "second", 6, 0)), EBUSY);
    EXPECT_EQ(::write(first, "-more", 5), 5);
    EXPECT_EQ(err(::close(first)), 0);
    EXPECT_EQ(err(::close(second)), 0);
    EXPECT_EQ(read_back("f"), "first-more");
}

// rm of a file still open for writing takes its name away at once: a stored
// object moves aside (its copy's source is deleted), a file with nothing
// stored yet sends nothing; the writer's close then sends nothing that makes
// an object under the name again, and the name stays absent. Cases for a new
// file, an object that existed, and an upload with parts sent.
TEST_F(MountWriteTest, RemovingAFileOpenForWritingTakesItsNameAtOnce) {
    struct Case {
        const char* name;
        int64_t existing;  // bytes of the object before; -1: none
        int flags;
        int64_t written;
    };
    const std::vector<Case> cases = {
        {"new", -1, O_CREAT, 4096},
        {"truncated", 3000, O_TRUNC, 4096},
        {"parts-sent", -1, O_CREAT, 2 * B + 1},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mount_->path(c.name);
        if (c.existing >= 0) {
            ASSERT_TRUE(write_whole_file(path, byte_pattern(c.existing)));
        }
        const int fd = ::open(path.c_str(), O_WRONLY | c.flags, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        const std::string data = byte_pattern(c.written, 3);
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        const size_t before = mark();
        ASSERT_EQ(run_shell("rm " + shell_quoted(path)), 0);
        // Sent by rm itself; part uploads under way may be logged too.
        const std::vector<std::string> sent = shape(requests_of(c.name, before));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELETE"), c.existing >= 0 ? 1 : 0);
        for (const auto& kind : sent) EXPECT_TRUE(kind != "PUT" && kind != "COMPLETE") << kind;
        struct stat st {};
        EXPECT_EQ(err(::stat(path.c_str(), &st)), ENOENT);

        // Written after the removal: dropped with the rest.
        (void)!::write(fd, "late", 4);
        const size_t at_close = mark();
        EXPECT_EQ(err(::close(fd)), 0);
        for (const auto& kind : shape(requests_of(c.name, at_close))) {
            EXPECT_TRUE(kind != "PUT" && kind != "COMPLETE" && kind != "DELETE") << kind;
        }
        EXPECT_EQ(err(::stat(path.c_str(), &st)), ENOENT);
        names.push_back(c.name);
    }
    EXPECT_EQ(read_back(names), std::vector<std::string>(names.size(), "<missing>"));
}

// Upload failures reach the user at the close that uploads: a refused put
// of new bytes, and a refused truncation (sent at close, the open sends
// nothing); the object keeps what it held before and can be written again.
TEST_F(MountWriteTest, RefusedUploadsFailTheCloseThatSendsThem) {
    ASSERT_TRUE(write_whole_file(mount_->path("kept"), "old bytes"));
    deny_next_put("kept");
    int fd = ::open(mount_->path("kept").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(err(::close(fd)), EACCES);

    deny_next_put("new");
    fd = ::open(mount_->path("new").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "lost", 4), 4);
    EXPECT_EQ(err(::close(fd)), EACCES);
    EXPECT_EQ(read_back(std::vector<std::string>{"kept", "new"}), (std::vector<std::string>{"old bytes", "<missing>"}));

    ASSERT_TRUE(write_whole_file(mount_->path("kept"), "new bytes"));
    ASSERT_TRUE(write_whole_file(mount_->path("new"), "now kept"));
    EXPECT_EQ(read_back(std::vector<std::string>{"kept", "new"}), (std::vector<std::string>{"new bytes", "now kept"}));
}

// One close-time case of a fault: the mount's options, the file and the rule.
struct CloseFault {
    const char* name;
    std::vector<std::string> args;
    int64_t size;
    FaultRule fault;
};

// The service applies what the close sends but its answer is lost (or its
// body cut): the retry is refused or not needed, and the close still
// succeeds, since the object holds every byte. A directory rename whose copy
// lost its answer goes through too.
TEST_F(MountWriteTest, WritesWhoseAnswerWasLostSucceed) {
    const std::vector<CloseFault> cases = {
        {"completion-dropped", {}, B + 1, FaultRule("drop_answer").method("POST").count(1)},
        {"completion-cut", {}, B + 1, FaultRule("short_body").method("POST").count(1).number("after_bytes", 10)},
        {"append-dropped", {"--enable_appendable_object"}, B + 1, FaultRule("drop_answer").method("POST").count(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.args);
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        const std::string data = byte_pattern(c.size, 's');
        const FaultRule fault = FaultRule(c.fault).key_prefix(c.name);
        EXPECT_EQ(close_under_fault(m, c.name, data, fault), 0) << m.log();
        EXPECT_TRUE(read_back(c.name) == data) << "the object differs from what was written";
    }

    ASSERT_EQ(::mkdir(mount_->path("d").c_str(), 0755), 0);
    ASSERT_TRUE(write_whole_file(mount_->path("d/1"), "one"));
    ASSERT_TRUE(write_whole_file(mount_->path("d/2"), "two"));
    ASSERT_EQ(zelsim_.add_fault(FaultRule("drop_answer").method("PUT").key_prefix("e/2").count(1)), 200);
    ASSERT_EQ(err(::rename(mount_->path("d").c_str(), mount_->path("e").c_str())), 0) << mount_->log();
    EXPECT_EQ(read_back(std::vector<std::string>{"e/1", "e/2", "d/1"}),
              (std::vector<std::string>{"one", "two", "<missing>"}));
}

// The mount's options for random writes, staged in a directory of the test.
std::vector<std::string> random_write_args(const TempDir& dir) {
    const std::string staging = dir.sub("staging");
    ::mkdir(staging.c_str(), 0755);
    return {"--temp_dir=" + staging};
}

// An answer whose CRC-64 differs from ours is checked against the stored
// object: when the object holds the bytes sent, the close succeeds and the
// object stays; when the service stored other bytes (its HEAD shows another
// CRC-64 too), the close fails with EIO and no object is left, with an ERROR
// that says what was lost. Whole puts, completions and appends, in the
// default, appendable and random-write modes.
TEST_F(MountWriteTest, ACrcMismatchInAnAnswerIsCheckedAgainstTheStoredObject) {
    const std::vector<CloseFault> cases = {
        {"put", {}, 1000, FaultRule("wrong_crc").method("PUT").count(1)},
        // The CRC-64 sent followed by text: no CRC-64 at all.
        {"put-digits-then-text", {}, 1000, FaultRule("wrong_crc").method("PUT").count(1).text("suffix", "abc")},
        {"completion", {}, B + 1, FaultRule("wrong_crc").method("POST").count(1)},
        {"append", {"--enable_appendable_object"}, B + 1, FaultRule("wrong_crc").method("POST").count(1)},
        {"random-put", random_write_args(local_), 1000, FaultRule("wrong_crc").method("PUT").count(1)},
        // The upload's start is a POST of the key too: the second one is the completion.
        {"random-completion", random_write_args(local_), B + 1, FaultRule("wrong_crc").method("POST").count(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.args);
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        const std::string data = byte_pattern(c.size, 'c');
        const std::string answered = std::string(c.name) + "-answer", stored = std::string(c.name) + "-stored";
        EXPECT_EQ(close_under_fault(m, answered, data, FaultRule(c.fault).key_prefix(answered)), 0) << m.log();
        ASSERT_EQ(zelsim_.add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix(stored)), 200);
        EXPECT_EQ(close_under_fault(m, stored, data, FaultRule(c.fault).key_prefix(stored)), EIO);
        zelsim_.clear_faults();
        const std::string log = m.log();
        EXPECT_NE(log.find("crc64 mismatch of object: " + answered), std::string::npos);
        EXPECT_NE(log.find("object " + stored + " failed its crc64 check and was deleted"), std::string::npos) << log;
        EXPECT_TRUE(read_back(std::vector<std::string>{answered, stored}) ==
                    (std::vector<std::string>{data, "<missing>"}));
    }
}

// A mismatch that only the service's own word claims deletes nothing: when
// the object's HEAD names no CRC-64 (no header, or a text that only starts
// with digits), the object stays as stored, the close fails with EIO and an
// ERROR names the CRC-64 sent and the one answered. Whole puts, completions
// and appends, in the default, appendable and random-write modes.
TEST_F(MountWriteTest, AMismatchWithoutTheObjectsCrcDeletesNothing) {
    struct Case {
        CloseFault write;
        FaultRule head;
    };
    const FaultRule no_crc = FaultRule("drop_header").method("HEAD").text("header", "x-zel-hash-crc64ecma");
    const FaultRule text_crc = FaultRule("wrong_crc").method("HEAD").text("suffix", "abc");
    const FaultRule wrong_put = FaultRule("wrong_crc").method("PUT").count(1);
    const FaultRule wrong_post = FaultRule("wrong_crc").method("POST").count(1);
    const std::vector<Case> cases = {
        {{"put-no-crc", {}, 1000, wrong_put}, no_crc},
        {{"put-text-crc", {}, 1000, wrong_put}, text_crc},
        {{"completion-no-crc", {}, B + 1, wrong_post}, no_crc},
        {{"append-text-crc", {"--enable_appendable_object"}, B + 1, wrong_post}, text_crc},
        {{"random-put-no-crc", random_write_args(local_), 1000, wrong_put}, no_crc},
    };
    for (const auto& [c, head] : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.args);
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        const std::string data = byte_pattern(c.size, 'k');
        ASSERT_EQ(zelsim_.add_fault(FaultRule(head).key_prefix(c.name)), 200);
        EXPECT_EQ(close_under_fault(m, c.name, data, FaultRule(c.fault).key_prefix(c.name)), EIO) << m.log();
        zelsim_.clear_faults();
        const std::string log = m.log();
        const std::string kept = "object " + std::string(c.name) + " failed its crc64 check and is kept";
        EXPECT_NE(log.find(kept), std::string::npos) << log;
        EXPECT_TRUE(read_back(c.name) == data) << "the object is not the bytes written";
    }
}

// Under random write the parts of a shrunk object are copied inside the
// service, and their CRC-64 values come from its answers: one answered wrong
// makes the whole object's CRC-64 look wrong, which proves nothing. The
// shrunk object stays, the truncate fails with EIO, an ERROR names both values.
TEST_F(MountWriteTest, AWrongCrcOfACopiedPartDeletesNothing) {
    ZelsimMount m(zelsim_, random_write_args(local_));
    ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
    const std::string data = byte_pattern(2 * B + 1, 'p');
    ASSERT_TRUE(write_whole_file(m.path("shrunk"), data));
    ASSERT_EQ(zelsim_.add_fault(
                  FaultRule("wrong_crc").method("PUT").key_prefix("shrunk").text("param", "partNumber").count(1)),
              200);
    EXPECT_EQ(err(::truncate(m.path("shrunk").c_str(), 2 * B)), EIO) << m.log();
    zelsim_.clear_faults();
    const std::string log = m.log();
    EXPECT_NE(log.find("object shrunk failed its crc64 check and is kept"), std::string::npos) << log;
    EXPECT_TRUE(read_back("shrunk") == data.substr(0, size_t(2 * B))) << "the object is not the shrunk file";
}

// An append to an existing appendable object continues the CRC-64 that the
// object's HEAD named: when that one was wrong, the mismatch the append then
// meets proves nothing about the object. It stays with the old bytes and the
// new, the close fails with EIO and an ERROR names both CRC-64 values.
TEST_F(MountWriteTest, AnAppendAfterAWrongCrcOfTheObjectDeletesNothing) {
    ZelsimMount m(zelsim_, {"--enable_appendable_object"});
    ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
    const std::string old_data = byte_pattern(1000, 'o'), added = byte_pattern(500, 'n');
    ASSERT_TRUE(write_whole_file(m.path("journal"), old_data));
    const int fd = ::open(m.path("journal").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(zelsim_.add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix("journal").count(1)), 200);
    EXPECT_EQ(::write(fd, added.data(), added.size()), ssize_t(added.size())) << strerror(errno);
    EXPECT_EQ(err(::close(fd)), EIO) << m.log();
    zelsim_.clear_faults();
    const std::string log = m.log();
    EXPECT_NE(log.find("object journal failed its crc64 check and is kept"), std::string::npos) << log;
    EXPECT_TRUE(read_back("journal") == old_data + added) << "the object is not the old bytes and the new";
}

// Writing at the end of an object within one buffer brings its bytes in, so
// the CRC-64 the put is checked against is taken from them, not from the
// service's word (a HEAD that names a wrong one): the write succeeds.
TEST_F(MountWriteTest, AWriteAtTheEndOfASmallObjectIsCheckedAgainstItsBytes) {
    const std::string old_data = byte_pattern(1000, 'o'), added = byte_pattern(500, 'n');
    ASSERT_TRUE(write_whole_file(mount_->path("grown"), old_data));
    const int fd = ::open(mount_->path("grown").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(zelsim_.add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix("grown").count(1)), 200);
    EXPECT_EQ(::pwrite(fd, added.data(), added.size(), off_t(old_data.size())), ssize_t(added.size()));
    EXPECT_EQ(err(::close(fd)), 0) << mount_->log();
    zelsim_.clear_faults();
    EXPECT_TRUE(read_back("grown") == old_data + added) << "the object is not the old bytes and the new";
}

// A close that fails stands: the release that follows does not upload the
// changes behind its back, so the bucket keeps what it held before (an
// appendable file: its appends made before the failure). The close's last
// request is refused three times, each attempt the client makes: the
// completion, the final append, the random-write flush's put.
TEST_F(MountWriteTest, AFailedCloseIsNotFollowedByAnUploadAtRelease) {
    struct Case {
        CloseFault write;
        int64_t kept;  // bytes of the new data the bucket holds afterwards; -1: the old data
    };
    const FaultRule refused = FaultRule("error").count(3).number("status", 503);
    const std::vector<Case> cases = {
        {{"streaming", {}, B + 1, FaultRule(refused).method("POST")}, -1},
        {{"appendable", {"--enable_appendable_object"}, B + 1, FaultRule(refused).method("POST")}, B},
        {{"random-write", random_write_args(local_), 1000, FaultRule(refused).method("PUT")}, -1},
    };
    const std::string old_data = "old bytes";
    for (const auto& [c, kept] : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.args);
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        ASSERT_TRUE(write_whole_file(m.path(c.name), old_data));
        const std::string data = byte_pattern(c.size, 'r');
        EXPECT_EQ(close_under_fault(m, c.name, data, FaultRule(c.fault).key_prefix(c.name)), EIO) << m.log();
        // The unmount waits for the release, which the kernel sent before it.
        EXPECT_TRUE(m.unmount()) << m.log();
        zelsim_.clear_faults();
        EXPECT_TRUE(read_back(c.name) == (kept < 0 ? old_data : data.substr(0, size_t(kept)))) << m.log();
    }
}

// After a failed close the mount shows the file as the bucket holds it, and
// the next rewrite goes through: a truncating rewrite (with or without new
// bytes) that the service refuses leaves the old object, or under appendable
// writes the empty one its open made; `stat` shows that size, also when the
// kernel was shown the truncated size before, and writing the file again from
// its start stores it.
TEST_F(MountWriteTest, AFailedRewriteLeavesTheBucketsFileAndTheNextRewriteWorks) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int64_t written;
        const char* refused;  // the method of the close's last request
        bool emptied;         // the open made the object empty
    };
    const std::vector<Case> cases = {
        {"streaming", {}, 0, "PUT", false},
        {"streaming-written", {}, 1000, "PUT", false},
        {"streaming-parts", {}, B + 1, "POST", false},
        {"appendable", {"--enable_appendable_object"}, 1000, "POST", true},
        {"random-write", random_write_args(local_), 0, "PUT", false},
        {"random-write-written", random_write_args(local_), 1000, "PUT", false},
    };
    const std::string old_data = byte_pattern(92831, 'v'), again = "written again";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.args);
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        const std::string path = m.path(c.name);
        ASSERT_TRUE(write_whole_file(path, old_data));
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // A program that checks its file gets the kernel to keep the truncated size.
        struct stat st {};
        ASSERT_EQ(err(::fstat(fd, &st)), 0);
        const std::string data = byte_pattern(c.written, 'w');
        for (int64_t at = 0; at < c.written; at += kMiB) {
            const size_t n = size_t(std::min<int64_t>(kMiB, c.written - at));
            ASSERT_EQ(::pwrite(fd, data.data() + at, n, at), ssize_t(n)) << strerror(errno);
        }
        ASSERT_EQ(zelsim_.add_fault(FaultRule("error").method(c.refused).key_prefix(c.name).number("status", 503)),
                  200);
        EXPECT_EQ(err(::close(fd)), EIO) << m.log();
        zelsim_.clear_faults();

        // The release that follows the close may still drop what a writer held.
        const int64_t stored = c.emptied ? 0 : int64_t(old_data.size());
        EXPECT_TRUE(zelfs::testing::wait_until(
            [&] { return ::stat(path.c_str(), &st) == 0 && st.st_size == stored; }, 10))
            << st.st_size << m.log();
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // What the open shows, as a program that checks its file sees it.
        ASSERT_EQ(err(::fstat(fd, &st)), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(::pwrite(fd, again.data(), again.size(), 0), ssize_t(again.size())) << strerror(errno);
        EXPECT_EQ(err(::close(fd)), 0) << m.log();
        ASSERT_EQ(err(::stat(path.c_str(), &st)), 0);
        EXPECT_EQ(st.st_size, int64_t(again.size()));
        EXPECT_TRUE(read_back(c.name) == again) << "the object is not the rewrite";
    }
}

// A completion refused three times aborts its upload, so that none of its
// parts stays stored, whatever the close reports: EIO for new bytes (the
// bucket keeps what it held before), success when the object already held the
// same bytes (a program wrote a file again with its own contents). The default
// mode writes the whole file; under random write a region in the middle of an
// object is rewritten, with other bytes or its own.
TEST_F(MountWriteTest, AFailedCompletionAbortsItsUpload) {
    struct Case {
        const char* name;
        bool random_write;
        bool same;  // the bytes written are those the object holds
    };
    const std::vector<Case> cases = {
        {"failed", false, false},
        {"same", false, true},
        {"random-failed", true, false},
        {"random-same", true, true},
    };
    const std::string data = byte_pattern(2 * B + 1, 'f');
    // Part 2's middle: its part is uploaded, the two around it copied.
    const int64_t region_at = B + 1000, region_size = 64 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount m(zelsim_, c.random_write ? random_write_args(local_) : std::vector<std::string>{});
        ASSERT_EQ(m.start().status, 0) << m.start().err << m.log();
        // A region can only be rewritten in an object that is there.
        const bool stored = c.same || c.random_write;
        if (stored) {
            ASSERT_TRUE(write_whole_file(m.path(c.name), data));
        }
        // Only the completion: the upload's start is a POST of the key too.
        const FaultRule refused = FaultRule("error")
                                      .method("POST")
                                      .key_prefix(c.name)
                                      .text("param", "uploadId")
                                      .count(3)
                                      .number("status", 503);
        const size_t before = mark();
        int closed = 0;
        if (c.random_write) {
            const std::string region = c.same ? data.substr(size_t(region_at), size_t(region_size))
                                              : byte_pattern(region_size, 'o');
            const int fd = ::open(m.path(c.name).c_str(), O_RDWR);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(::pwrite(fd, region.data(), region.size(), region_at), ssize_t(region.size()));
            ASSERT_EQ(zelsim_.add_fault(refused), 200);
            closed = err(::close(fd));
        } else {
            closed = close_under_fault(m, c.name, data, refused);
        }
        EXPECT_EQ(closed, c.same ? 0 : EIO) << m.log();
        // The unmount waits for the release, which may send requests too.
        EXPECT_TRUE(m.unmount()) << m.log();
        const auto requests = requests_of(c.name, before);
        const auto kinds = shape(requests);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "COMPLETE"), 3) << ::testing::PrintToString(kinds);
        EXPECT_EQ(uploads_left(requests), std::set<std::string>{}) << ::testing::PrintToString(kinds);
        zelsim_.clear_faults();
        EXPECT_TRUE(read_back(c.name) == (stored ? data : "<missing>"));
    }
}

}  // namespace
