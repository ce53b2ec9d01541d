/*
 * Drives a client's multipart calls against an emulated object store: start an upload, send or
 * copy numbered parts, then complete or abort it. An upload is known by the void* handle that
 * initiation fills in; completion, even a failed one, and abort both use it up, so the tests
 * initiate again before they reuse the variable. Results are checked from two sides, by the return
 * value with errno and by the request log of the emulator. Faults spoil chosen answers and have to
 * be added before the call they are meant for.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using testing::LogCapture;
using zelfs::testing::FaultRule;

constexpr size_t kPart = 102400;  // the emulator's smallest part but the last

// Gives lowercase hex with the high half of each byte first, so 0x3f becomes "3f" and an MD5 of 16
// bytes becomes 32 digits. This is the form in which the request log reports body_md5.
std::string md5_hex(std::string_view bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; i++) {
        out += "0123456789abcdef"[digest[i] >> 4];
        out += "0123456789abcdef"[digest[i] & 15];
    }
    return out;
}

class MultipartTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        make_client(plain_options());
    }
    // Takes data by value because an iovec needs a mutable pointer, and the copy stays alive until
    // upload_part returns. The result is the byte count, or -1 with errno set. No ETag is asked
    // for: the client itself records what the completion will need.
    ssize_t part(void* handle, int number, std::string data, const uint64_t* crc = nullptr) {
        iovec iov{data.data(), data.size()};
        ObjectUploadOptions options{crc, nullptr};
        return client->upload_part(handle, &iov, 1, number, options);
    }
    // The last completion (or initiation) sent for the key.
    static zelfs::testing::LoggedRequest last_post(std::string_view escaped_key) {
        const auto logged = logged_for(escaped_key);
        // Searching from the back finds the newest POST. Without one, an empty request is
        // returned, so the caller's comparison fails instead of reading past the log.
        auto it = std::find_if(logged.rbegin(), logged.rend(), [](const auto& r) { return r.method == "POST"; });
        return it == logged.rend() ? zelfs::testing::LoggedRequest{} : *it;
    }
    // A wrong count is reported without ending the test, and the buffer is returned at its full
    // size either way.
    std::string read_all(std::string_view key, size_t size) {
        std::string buf(size, '\0');
        iovec iov{buf.data(), size};
        EXPECT_EQ(client->get_object_range(key, &iov, 1, 0, nullptr), ssize_t(size));
        return buf;
    }
};

TEST_F(MultipartTest, PartsFinishingOutOfOrderMakeTheObject) {
    void* handle = nullptr;
    ASSERT_EQ(client->init_multipart_upload("mp/big.bin", &handle), 0);
    const std::string a(kPart, 'a'), b(kPart, 'b'), c = "tail";
    const uint64_t crc_c = crc64ecma_sw(c.data(), c.size(), 0);
    // The highest number goes first. Its 4 bytes are below kPart, which is allowed because part 3
    // is the last one of the object, whenever it is sent.
    ASSERT_EQ(part(handle, 3, c, &crc_c), 4);
    ASSERT_EQ(part(handle, 1, a), ssize_t(kPart));
    ASSERT_EQ(part(handle, 2, b), ssize_t(kPart));
    const std::string whole = a + b + c;
    // The expected checksum covers the parts in number order, not in the order sent: 102400 +
    // 102400 + 4 = 204804 bytes.
    const uint64_t crc = crc64ecma_sw(whole.data(), whole.size(), 0);
    std::string etag;
    ObjectUploadOptions options{&crc, &etag};
    ASSERT_EQ(client->complete_multipart_upload(handle, options), 0);  // the emulator wants ascending parts
    // The number of parts stands at the end of the ETag, inside its closing quote.
    EXPECT_TRUE(etag.ends_with("-3\"")) << etag;
    EXPECT_EQ(read_all("mp/big.bin", whole.size()), whole);
    // The first request logged for the key is the initiation, and that is where the content type
    // is given.
    EXPECT_EQ(*logged_for("mp%2Fbig.bin").front().header("content-type"), "application/octet-stream");
}

TEST_F(MultipartTest, PartCopiesFromTheUploadsOwnKey) {
    // Twice the size of a part, so that the copied range is a true part of the source and the
    // finished object, 102403 bytes, differs from it in length.
    const std::string old(2 * kPart, 'o');
    iovec iov{const_cast<char*>(old.data()), old.size()};
    ObjectUploadOptions none;
    ASSERT_EQ(client->put_object("mp/own", &iov, 1, none), ssize_t(old.size()));
    void* handle = nullptr;
    ASSERT_EQ(client->init_multipart_upload("mp/own", &handle), 0);
    // A marker that the copy has to overwrite with the checksum of the copied range.
    uint64_t crc = 7;
    // An empty source key stands for the key of the upload itself.
    ASSERT_EQ(client->upload_part_copy(handle, 0, kPart, 1, "", &crc), 0);
    EXPECT_EQ(crc, crc64ecma_sw(old.data(), kPart, 0));
    auto copy = logged_for("mp%2Fown").back();
    EXPECT_EQ(*copy.header("x-zel-copy-source"), "/bkt/mp%2Fown");
    // The range includes its last byte: kPart bytes from offset 0 end at 102400 - 1 = 102399.
    EXPECT_EQ(*copy.header("x-zel-copy-source-range"), "bytes=0-102399");
    ASSERT_EQ(part(handle, 2, "new"), 3);
    ASSERT_EQ(client->complete_multipart_upload(handle, none), 0);
    EXPECT_EQ(read_all("mp/own", kPart + 3), std::string(kPart, 'o') + "new");

    // From another key, and an answer without a CRC-64 leaves the value alone.
    ASSERT_EQ(client->init_multipart_upload("mp/copy", &handle), 0);
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_header").method("PUT").count(1).text("header", "x-zel-hash-crc64ecma")),
              200);
    crc = 7;
    // Offset 10 and count 5 ask for bytes 10 to 14. They lie in the first part of mp/own, which is
    // all 'o'.
    ASSERT_EQ(client->upload_part_copy(handle, 10, 5, 1, "mp/own", &crc), 0);
    EXPECT_EQ(crc, 7u);
    copy = logged_for("mp%2Fcopy").back();
    EXPECT_EQ(*copy.header("x-zel-copy-source"), "/bkt/mp%2Fown");
    EXPECT_EQ(*copy.header("x-zel-copy-source-range"), "bytes=10-14");
    ASSERT_EQ(client->complete_multipart_upload(handle, none), 0);
    EXPECT_EQ(read_all("mp/copy", 5), "ooooo");
}

TEST_F(MultipartTest, AbortAndFailedCompletionFreeTheHandle) {
    void* handle = nullptr;
    ASSERT_EQ(client->init_multipart_upload("mp/gone", &handle), 0);
    ASSERT_EQ(part(handle, 1, "x"), 1);
    EXPECT_EQ(client->abort_multipart_upload(handle), 0);
    ASSERT_EQ(client->init_multipart_upload("mp/gone", &handle), 0);
    // Added after the initiation, which is a POST too and would otherwise use up the single count.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("POST").count(1).number("status", 403)), 200);
    ObjectUploadOptions none;
    EXPECT_EQ(client->complete_multipart_upload(handle, none), -1);
    EXPECT_EQ(errno, EACCES);
    // The failed completion aborted the upload before the handle went.
    const auto after_refusal = logged_for("mp%2Fgone");
    EXPECT_EQ(after_refusal.back().method, "DELETE");
    EXPECT_EQ(after_refusal.back().status, 204);
    // No parts at all: the bare document, which the emulator refuses.
    ASSERT_EQ(client->init_multipart_upload("mp/gone", &handle), 0);
    EXPECT_EQ(client->complete_multipart_upload(handle, none), -1);
    // The log offers the body as an MD5, so the expected document is hashed for the comparison.
    EXPECT_EQ(last_post("mp%2Fgone").body_md5, md5_hex("<CompleteMultipartUpload></CompleteMultipartUpload>"));
}

TEST_F(MultipartTest, AnswersThatLackWhatTheClientNeeds) {
    // A marker that is not a usable handle: the failed initiation must leave the variable as it
    // was.
    void* handle = reinterpret_cast<void*>(0x1);
    LogCapture log;
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("POST").count(1).text(
                  "body", "<InitiateMultipartUploadResult><Bucket>bkt</Bucket></InitiateMultipartUploadResult>")),
              200);
    EXPECT_EQ(client->init_multipart_upload("mp/bad", &handle), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(log.count(ALOG_ERROR, "invalid response with no upload id provided"), 1u);

    ASSERT_EQ(client->init_multipart_upload("mp/bad", &handle), 0);
    // A completion names each part with its ETag, so a part whose answer has none counts as failed
    // even though the service took the bytes.
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_header").method("PUT").count(1).text("header", "ETag")), 200);
    EXPECT_EQ(part(handle, 1, "x"), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").count(1)), 200);
    // This is the right checksum of the data sent. The mismatch comes from the answer.
    const uint64_t crc = crc64ecma_sw("x", 1, 0);
    EXPECT_EQ(part(handle, 1, "x", &crc), -1);
    EXPECT_EQ(errno, EIO);
    // The answers lack an ETag in three ways: no such element, an empty one, and a body that is no
    // XML. All end in EIO, so the log text is what tells them apart.
    struct Case {
        std::string body;
        const char* log;
    } copies[] = {
        {"<Other><a>1</a></Other>", "invalid response with no etag provided"},
        {"<CopyPartResult><ETag></ETag></CopyPartResult>", "unexpected response with empty etag"},
        {"", "failed to parse xml resp_body"},
    };
    for (const auto& c : copies) {
        // A capture for each case keeps the expected count at one.
        LogCapture copy_log;
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("PUT").count(1).text("body", c.body)), 200);
        // The object mp/other is not created here; the fault supplies the answer in its place.
        EXPECT_EQ(client->upload_part_copy(handle, 0, 1, 2, "mp/other", nullptr), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(copy_log.count(ALOG_ERROR, c.log), 1u) << c.log;
    }
    // None of the failed parts was recorded: the completion names no part.
    ObjectUploadOptions none;
    EXPECT_EQ(client->complete_multipart_upload(handle, none), -1);
    EXPECT_EQ(last_post("mp%2Fbad").body_md5, md5_hex("<CompleteMultipartUpload></CompleteMultipartUpload>"));
}

TEST_F(MultipartTest, ServiceTextsAreEscaped) {
    // An upload id with reserved characters stays one query value.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("POST").count(1).text(
                  "body", "<InitiateMultipartUploadResult><UploadId>a/b c&amp;d=e</UploadId></InitiateMultipartUploadResult>")),
              200);
    void* handle = nullptr;
    ASSERT_EQ(client->init_multipart_upload("mp/esc", &handle), 0);
    // A recorded ETag with markup characters goes into the document escaped.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("PUT").count(1).raw("headers", R"({"ETag":"\"a&b<c>\""})")),
              200);
    ASSERT_EQ(part(handle, 1, "x"), 1);
    auto logged = logged_for("mp%2Fesc");
    // The XML answer is decoded first, so the id is "a/b c&d=e". The query then carries it with /
    // as %2F, the space as %20, & as %26 and = as %3D; a bare & would start another parameter.
    EXPECT_EQ(logged.back().target, "http://bkt.zel.test/mp%2Fesc?partNumber=1&uploadId=a%2Fb%20c%26d%3De");
    ObjectUploadOptions none;
    EXPECT_EQ(client->complete_multipart_upload(handle, none), -1);
    EXPECT_EQ(errno, ENOENT) << "the emulator knows no such upload, and the signature was right";
    const auto completion = last_post("mp%2Fesc");
    EXPECT_EQ(completion.target, "http://bkt.zel.test/mp%2Fesc?uploadId=a%2Fb%20c%26d%3De");
    // The markup characters become entities while the quotes of the ETag stay as they are, unlike
    // in the output of xml_escape, which writes them as &quot;.
    EXPECT_EQ(completion.body_md5,
              md5_hex("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a&amp;b&lt;c&gt;\"</ETag></Part>"
                      "</CompleteMultipartUpload>"));
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
