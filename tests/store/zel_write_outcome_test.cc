// What a write reports when its answer does not tell the truth: a write the
// service applied but whose answer was lost (or refused on the retry) is a
// success when the object holds what was sent, and so is one whose answer
// names another CRC-64; a write stored with other bytes is an EIO that leaves
// no object behind; a completion that finally fails leaves no upload behind.

#include <string>
#include <tuple>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using testing::LogCapture;
using zelfs::testing::FaultRule;

constexpr size_t kPart = 102400;  // the emulator's smallest part but the last

uint64_t crc_of(std::string_view bytes) { return crc64ecma_sw(bytes.data(), bytes.size(), 0); }

class WriteOutcomeTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        make_client(plain_options());
    }

    ssize_t append(std::string_view key, std::string data, int64_t position, ObjectUploadOptions options) {
        iovec iov{data.data(), data.size()};
        return client->append_object(key, &iov, 1, position, options);
    }
    // The object's bytes, or "<errno N>" when it cannot be read.
    std::string stored(std::string_view key) {
        ObjectHeaderMeta meta;
        if (client->head_object(key, meta) != 0) return "<errno " + std::to_string(errno) + ">";
        std::string buf(size_t(meta.size), '\0');
        iovec iov{buf.data(), buf.size()};
        if (meta.size > 0 && client->get_object_range(key, &iov, 1, 0, nullptr) != meta.size) return "<short>";
        return buf;
    }
    // A multipart upload of `whole` in parts of kPart, left open.
    void* upload_parts(std::string_view key, const std::string& whole) {
        void* handle = nullptr;
        EXPECT_EQ(client->init_multipart_upload(key, &handle), 0);
        for (size_t at = 0, n = 1; at < whole.size(); at += kPart, ++n) {
            std::string piece = whole.substr(at, kPart);
            iovec iov{piece.data(), piece.size()};
            ObjectUploadOptions none;
            EXPECT_EQ(client->upload_part(handle, &iov, 1, int(n), none), ssize_t(piece.size()));
        }
        return handle;
    }
    // The methods and statuses of the requests logged for the key after `from`.
    static std::vector<std::string> exchanges(std::string_view escaped_key, size_t from) {
        std::vector<std::string> out;
        const auto all = logged_for(escaped_key);
        for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + std::to_string(all[i].status));
        return out;
    }
};

// The service applies the request and the connection drops before its
// answer (or the answer's body is cut): the retry is refused, or not even
// needed, and the object holds exactly what was sent.
TEST_F(WriteOutcomeTest, AWriteWhoseAnswerWasLostIsASuccessWhenTheObjectHoldsItsBytes) {
    const std::string whole = std::string(kPart, 'a') + "tail";
    const uint64_t crc = crc_of(whole);
    const std::vector<std::tuple<std::string, FaultRule>> faults = {
        {"dropped", FaultRule("drop_answer")},
        {"cut", FaultRule("short_body").number("after_bytes", 10)},
    };
    for (auto [name, rule] : faults) {
        SCOPED_TRACE(name);
        const std::string key = "lost/" + name;
        void* handle = upload_parts(key, whole);
        ASSERT_EQ(zelsim->add_fault(rule.method("POST").key_prefix(key).count(1)), 200);
        std::string etag;
        ObjectUploadOptions options{&crc, &etag};
        EXPECT_EQ(client->complete_multipart_upload(handle, options), 0) << strerror(errno);
        EXPECT_TRUE(etag.ends_with("-2\"")) << etag;
        EXPECT_EQ(stored(key), whole);
    }

    // An append: the retry meets an object that already holds the bytes.
    const std::string first = "abc", more = "defg";
    const uint64_t crc_first = crc_of(first), crc_all = crc_of(first + more);
    ASSERT_EQ(append("lost/log", first, 0, {&crc_first, nullptr}), 3);
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_answer").method("POST").key_prefix("lost/log").count(1)), 200);
    const size_t mark = logged_for("lost%2Flog").size();
    EXPECT_EQ(append("lost/log", more, 3, {&crc_all, nullptr}), 4) << strerror(errno);
    EXPECT_EQ(exchanges("lost%2Flog", mark), (std::vector<std::string>{"POST 0", "POST 409", "HEAD 200"}));
    EXPECT_EQ(stored("lost/log"), "abcdefg");

    // A copy that may not overwrite: the retry is refused by the copy itself.
    ASSERT_EQ(put("lost/src", "copied bytes"), 12);
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_answer").method("PUT").key_prefix("lost/dst").count(1)), 200);
    EXPECT_EQ(client->copy_object("lost/src", "lost/dst", false, false), 0) << strerror(errno);
    EXPECT_EQ(stored("lost/dst"), "copied bytes");
}

// A refusal is still a failure when the object does not hold what was sent,
// and without a CRC-64 to compare nothing can be known.
TEST_F(WriteOutcomeTest, ARefusalStaysAFailureWhenTheObjectDiffers) {
    const uint64_t crc_a = crc_of("a"), crc_ab = crc_of("ab");
    ASSERT_EQ(append("other/log", "a", 0, {&crc_a, nullptr}), 1);
    EXPECT_EQ(append("other/log", "b", 0, {&crc_ab, nullptr}), -1);  // not the end: 409
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_EQ(put("other/src", "one"), 3);
    ASSERT_EQ(put("other/dst", "two"), 3);
    EXPECT_EQ(client->copy_object("other/src", "other/dst", false, false), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(stored("other/dst"), "two");
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_answer").method("POST").key_prefix("other/log").count(1)), 200);
    EXPECT_EQ(append("other/log", "c", 1, {}), -1);  // it landed, but nothing says so
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// An answer whose CRC-64 differs from ours is checked against the object:
// when the object holds the bytes sent (only the answer was wrong), the put,
// the completion and the append succeed, with the object's ETag.
TEST_F(WriteOutcomeTest, AWrongCrcInTheAnswerAloneIsASuccess) {
    LogCapture log;
    const uint64_t crc = crc_of("data");
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").key_prefix("ans/put").count(1)), 200);
    std::string etag;
    EXPECT_EQ(put("ans/put", "data", {&crc, &etag}), 4) << strerror(errno);
    EXPECT_EQ(stored("ans/put"), "data");
    EXPECT_TRUE(etag.starts_with("\"")) << etag;
    EXPECT_EQ(log.count(ALOG_ERROR, "crc64 mismatch of object: ans/put, expected: " + std::to_string(crc) +
                                        ", actual: " + std::to_string(crc ^ 1)),
              1u);
    EXPECT_EQ(log.count(ALOG_WARN, "the answer for ans/put named another crc64, but the object holds what was "
                                   "sent: 4 bytes, crc64 " + std::to_string(crc)),
              1u);

    const std::string whole = std::string(kPart, 'm') + "end";
    const uint64_t whole_crc = crc_of(whole);
    void* handle = upload_parts("ans/multi", whole);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("POST").key_prefix("ans/multi").count(1)), 200);
    ObjectUploadOptions options{&whole_crc, nullptr};
    EXPECT_EQ(client->complete_multipart_upload(handle, options), 0) << strerror(errno);
    EXPECT_EQ(stored("ans/multi"), whole);

    const uint64_t crc_a = crc_of("a"), crc_ab = crc_of("ab");
    ASSERT_EQ(append("ans/log", "a", 0, {&crc_a, nullptr}), 1);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("POST").key_prefix("ans/log").count(1)), 200);
    EXPECT_EQ(append("ans/log", "b", 1, {&crc_ab, nullptr}), 1) << strerror(errno);
    EXPECT_EQ(stored("ans/log"), "ab");
}

// A write the service stored with other bytes than those sent (its object
// shows another CRC-64 too) is an EIO that leaves no object behind, an
// appended one included, while it is still the version written; the ERROR
// says what was lost.
TEST_F(WriteOutcomeTest, AWriteStoredWithOtherBytesLeavesNoObject) {
    LogCapture log;
    // The answer and every later look at the object show another CRC-64.
    const auto stored_wrong = [&](const std::string& key, const char* method) {
        ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method(method).key_prefix(key).count(1)), 200);
        ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix(key)), 200);
    };
    const uint64_t crc = crc_of("data");
    stored_wrong("crc/put", "PUT");
    EXPECT_EQ(put("crc/put", "data", {&crc, nullptr}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stored("crc/put"), "<errno " + std::to_string(ENOENT) + ">");
    EXPECT_EQ(log.count(ALOG_ERROR, "object crc/put failed its crc64 check and was deleted: the service stored 4 "
                                    "bytes of crc64 " + std::to_string(crc ^ 1) + " for the 4 bytes of crc64 " +
                                        std::to_string(crc) + " written, and every byte the object held is lost"),
              1u);

    const std::string whole = std::string(kPart, 'm') + "end";
    const uint64_t whole_crc = crc_of(whole);
    void* handle = upload_parts("crc/multi", whole);
    stored_wrong("crc/multi", "POST");
    ObjectUploadOptions options{&whole_crc, nullptr};
    EXPECT_EQ(client->complete_multipart_upload(handle, options), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stored("crc/multi"), "<errno " + std::to_string(ENOENT) + ">");

    const uint64_t crc_a = crc_of("a"), crc_ab = crc_of("ab");
    ASSERT_EQ(append("crc/log", "a", 0, {&crc_a, nullptr}), 1);
    stored_wrong("crc/log", "POST");
    EXPECT_EQ(append("crc/log", "b", 1, {&crc_ab, nullptr}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stored("crc/log"), "<errno " + std::to_string(ENOENT) + ">");
    zelsim->clear_faults();

    // Someone else's version by the time of the check (another ETag) stays.
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").key_prefix("crc/raced").count(1)), 200);
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                    .method("HEAD")
                                    .key_prefix("crc/raced")
                                    .count(1)
                                    .raw("headers", R"({"ETag": "\"someone-else\""})")
                                    .number("content_length", 4)),
              200);
    EXPECT_EQ(put("crc/raced", "data", {&crc, nullptr}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stored("crc/raced"), "data");
}

// A completion that fails for good, and did not land, aborts its upload:
// the bucket then has nothing left, so the service lets it be deleted.
TEST_F(WriteOutcomeTest, AFailedCompletionLeavesNoUploadBehind) {
    ClientOptions o = plain_options();
    o.bucket = "leftovers";
    o.retry_interval = 1000;
    make_client(o);
    ASSERT_EQ(client->put_bucket(""), 0);
    const std::string whole = std::string(kPart, 'p') + "last";
    const uint64_t crc = crc_of(whole);
    void* handle = upload_parts("up/failed", whole);
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("POST").key_prefix("up/failed").count(3).number("status", 503)),
              200);
    ObjectUploadOptions options{&crc, nullptr};
    EXPECT_EQ(client->complete_multipart_upload(handle, options), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stored("up/failed"), "<errno " + std::to_string(ENOENT) + ">");
    EXPECT_EQ(client->delete_bucket(), 0) << "an upload is left: " << strerror(errno);

    // Over an object that already holds the same bytes the completion counts
    // as done, and its upload goes all the same.
    ASSERT_EQ(client->put_bucket(""), 0);
    ASSERT_EQ(put("up/same", whole), ssize_t(whole.size()));
    handle = upload_parts("up/same", whole);
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("POST").key_prefix("up/same").count(3).number("status", 503)),
              200);
    EXPECT_EQ(client->complete_multipart_upload(handle, options), 0) << strerror(errno);
    EXPECT_EQ(stored("up/same"), whole);
    ASSERT_EQ(client->delete_object("up/same"), 0);
    EXPECT_EQ(client->delete_bucket(), 0) << "an upload is left: " << strerror(errno);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
