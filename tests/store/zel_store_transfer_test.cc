// ZelStore: ranged reads into buffers and files, puts from buffers and
// files with their CRC-64, and appends.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "tests/store/zel_store_suite.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::LogCapture;

// Deterministic test data: equal size and seed give equal bytes. The i / 251 term keeps blocks 256
// bytes apart from being equal: with seed 1, index 0 holds 7 and index 256 holds 8. Without it the
// data would repeat after 256 bytes, and a read from an offset wrong by 256 would still compare
// equal.
std::string pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = char((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
}

// The checksum of the whole content in one pass from 0, the reference for values that the store
// computes piece by piece or over a range.
uint64_t crc_of(std::string_view data) {
    return crc64ecma_auto(data.data(), data.size(), 0);
}

// A temporary file of its own, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content = "") {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
        // path_ can be taken from it only after the call.
        char name[] = "/tmp/zel_store_test.XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        if (!content.empty()) {
            // pwrite leaves the descriptor's own position at 0, whatever the content's length.
            EXPECT_EQ(::pwrite(fd_, content.data(), content.size(), 0), ssize_t(content.size()));
        }
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // Returns the bytes that exist, so a range over the end of the file gives a shorter string. A
    // failed pread returns -1, which is raised to 0 and gives an empty string; passed on as it is,
    // it would become a huge size in resize.
    std::string read(off_t offset, size_t size) const {
        std::string out(size, '\0');
        out.resize(std::max<ssize_t>(::pread(fd_, out.data(), size, offset), 0));
        return out;
    }
    // Lets a test open the same file again with another access mode.
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

class ZelStoreTransferTest : public testing::ZelStoreSuite {
protected:
    void SetUp() override {
        ZelStoreSuite::SetUp();
        // The store maps its paths below the prefix "p": what a test puts as "p/f" straight into
        // the bucket, the store reads as "/f".
        store = make_store(options("p", true));
    }
    ZelStore* store = nullptr;
};

TEST_F(ZelStoreTransferTest, RangedReadsIntoBuffers) {
    const std::string data = pattern(10000);
    put("p/f", data);
    // No case runs over the 10000 bytes: 9000 + 1000 and 9999 + 1 stop exactly at the end, and the
    // three buffers of the second case cover 5000 to 9030.
    const struct {
        off_t offset;
        std::vector<size_t> sizes;
    } cases[] = {
        {0, {100}},
        {5000, {10, 20, 4000}},
        {9000, {1000}},
        {0, {10000}},
        {9999, {1}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> bufs;
        std::vector<iovec> iov;
        size_t total = 0;
        for (size_t n : c.sizes) bufs.emplace_back(n, '\0'), total += n;
        // Addresses are taken in a second loop, once bufs has stopped growing. A reallocation
        // moves the strings, and a short one, like that of 10 bytes, may keep its characters
        // inside the string object, so an earlier pointer would dangle.
        for (auto& b : bufs) iov.push_back({b.data(), b.size()});
        // The metrics carry over from case to case, so the checks compare differences, not totals.
        const auto before = zel_metric("zel_read");
        std::string etag;
        ASSERT_EQ(on([&] { return store->get_object_range("/f", iov.data(), int(iov.size()), c.offset, &etag); }),
                  ssize_t(total))
            << c.offset;
        std::string got;
        for (auto& b : bufs) got += b;
        EXPECT_EQ(got, data.substr(c.offset, total)) << c.offset;
        EXPECT_TRUE(etag.starts_with("\"")) << etag;
        const auto after = zel_metric("zel_read");
        // One call counts as one read however many buffers it fills: the second case adds 1 to the
        // count and 4030 to the bytes.
        EXPECT_EQ(after.count, before.count + 1);
        EXPECT_EQ(after.bytes, before.bytes + total);
    }
}

TEST_F(ZelStoreTransferTest, RangedReadFailures) {
    put("p/f", pattern(10000));
    char buf[4096];
    iovec iov{buf, sizeof(buf)};
    const auto reads = zel_metric("zel_read").count;
    // Taken after the put, so that its request is not part of the number compared below.
    const size_t requests = zelsim->requests().size();

    // No buffers: nothing is sent.
    EXPECT_EQ(on([&] { return store->get_object_range("/f", &iov, 0, 0, nullptr); }), 0);
    // One buffer of length zero is also a request for 0 bytes and ends the same way as no buffers.
    iovec empty{buf, 0};
    EXPECT_EQ(on([&] { return store->get_object_range("/f", &empty, 1, 0, nullptr); }), 0);
    EXPECT_EQ(zelsim->requests().size(), requests);

    // Past the end: the bytes that exist are not what was asked.
    LogCapture log;
    // From 9000 there are 1000 bytes left of the 4096 asked for. The call fails instead of
    // returning 1000, so a caller need not handle partial reads.
    EXPECT_EQ(on([&] { return store->get_object_range("/f", &iov, 1, 9000, nullptr); }), -EINVAL);
    EXPECT_EQ(log.count(ALOG_ERROR, "Got unexpected size of object /f, offset 9000, expected 4096, got 1000"), 1u);
    // An offset equal to the object's size, the first without a byte behind it, gives the same
    // error as a partial range.
    EXPECT_EQ(on([&] { return store->get_object_range("/f", &iov, 1, 10000, nullptr); }), -EINVAL);
    EXPECT_EQ(on([&] { return store->get_object_range("/missing", &iov, 1, 0, nullptr); }), -ENOENT);
    // Neither the empty reads nor the failed ones count. The check has to come before the
    // successful read below.
    EXPECT_EQ(zel_metric("zel_read").count, reads);

    // An answer without an ETag leaves the caller's string alone.
    ASSERT_EQ(zelsim->add_fault(FaultRule("drop_header").method("GET").count(1)), 200);
    // Starts non-empty, so that clearing the string would be noticed as well as overwriting it.
    std::string etag = "unchanged";
    EXPECT_EQ(on([&] { return store->get_object_range("/f", &iov, 1, 0, &etag); }), 4096);
    EXPECT_EQ(etag, "unchanged");
}

TEST_F(ZelStoreTransferTest, RangedReadIntoAFile) {
    const std::string data = pattern(1 << 20);
    put("p/big", data);
    // Two blocks of 4096 filler bytes: the read below starts at the second one, so the first shows
    // whether the file offset was kept.
    TempFile file(std::string(8192, 'z'));
    const auto before = zel_metric("zel_read_to_disk");
    // After the descriptor come the offset in the file, the offset in the object and the length.
    // Swapping the two offsets would compile without a warning.
    ASSERT_EQ(on([&] { return store->get_object_range_to_fd("/big", file.fd(), 4096, 0, data.size()); }),
              ssize_t(data.size()));
    EXPECT_EQ(file.read(0, 4096), std::string(4096, 'z'));
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(file.read(4096, data.size()) == data);
    const auto after = zel_metric("zel_read_to_disk");
    EXPECT_EQ(after.count, before.count + 1);
    EXPECT_EQ(after.bytes, before.bytes + data.size());

    // A range inside the object to another place in the file.
    ASSERT_EQ(on([&] { return store->get_object_range_to_fd("/big", file.fd(), 0, 300'000, 200'000); }), 200'000);
    EXPECT_TRUE(file.read(0, 200'000) == data.substr(300'000, 200'000));

    // Short reads and failures report nothing.
    LogCapture log;
    // The range starts 10 bytes before the object's end, so 10 of the 100 bytes exist.
    EXPECT_EQ(on([&] { return store->get_object_range_to_fd("/big", file.fd(), 0, data.size() - 10, 100); }),
              -EINVAL);
    EXPECT_EQ(log.count(ALOG_ERROR, "Got unexpected size of object /big, offset " + std::to_string(data.size() - 10) +
                                        ", expected 100, got 10"),
              1u);
    EXPECT_EQ(on([&] { return store->get_object_range_to_fd("/big", file.fd(), 0, 0, 0); }), 0);
    // A file that refuses the bytes fails the request.
    const int read_only = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LT(on([&] { return store->get_object_range_to_fd("/big", read_only, 0, 0, 1000); }), 0);
    ::close(read_only);
    // The two successful reads count; the short one, the empty one and the refused one do not.
    EXPECT_EQ(zel_metric("zel_read_to_disk").count, before.count + 2);
}

TEST_F(ZelStoreTransferTest, PutsFromBuffers) {
    const std::string a = "hello ", b = "object ", c = "store";
    const std::string all = a + b + c;
    // iov_base is a pointer to non-const data, hence the casts; a put takes its bytes from these
    // buffers.
    std::vector<iovec> iov = {{const_cast<char*>(a.data()), a.size()},
                              {const_cast<char*>(b.data()), b.size()},
                              {const_cast<char*>(c.data()), c.size()}};
    // The checksum covers the three buffers joined in order, 6 + 7 + 5 = 18 bytes, not the buffers
    // one by one.
    uint64_t crc = crc_of(all);
    const auto before = zel_metric("zel_write");
    EXPECT_EQ(on([&] { return store->put_object("/d/f", iov.data(), 3, &crc, 0644); }), ssize_t(all.size()));
    EXPECT_EQ(get("p/d/f"), all);
    EXPECT_EQ(zel_metric("zel_write").count, before.count + 1);
    EXPECT_EQ(zel_metric("zel_write").bytes, before.bytes + all.size());

    // No checksum to check, and a path ending in "/" makes a directory object.
    EXPECT_EQ(on([&] { return store->put_object("/dir/", iov.data(), 0, nullptr, 0755); }), 0);
    // An empty string means an object without bytes; an absent one would read as "<missing>".
    EXPECT_EQ(get("p/dir/"), "");
    struct stat st{};
    // Looked up without the trailing slash that the object's key has.
    ASSERT_EQ(on([&] { return store->stat("/dir", &st, nullptr); }), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Making the directory object is not counted as a write.
    EXPECT_EQ(zel_metric("zel_write").count, before.count + 1);

    // A checksum that differs from the service's is an I/O error.
    uint64_t wrong = crc + 1;
    EXPECT_EQ(on([&] { return store->put_object("/d/g", iov.data(), 3, &wrong, 0644); }), -EIO);
    // Only the answer's differs: the object holds the bytes sent.
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").count(1)), 200);
    EXPECT_EQ(on([&] { return store->put_object("/d/g", iov.data(), 3, &crc, 0644); }), ssize_t(all.size()));
    EXPECT_EQ(get("p/d/g"), all);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").count(1)), 200);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("HEAD").count(1)), 200);
    // With the HEAD spoiled too, the look at the object confirms the mismatch, so the write counts
    // as stored wrongly.
    EXPECT_EQ(on([&] { return store->put_object("/d/g", iov.data(), 3, &crc, 0644); }), -EIO);
    // The object is removed after the confirmed mismatch. The good content that the put before
    // left under this key is gone as well.
    EXPECT_EQ(get("p/d/g"), "<missing>");
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("PUT").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(on([&] { return store->put_object("/d/g", iov.data(), 3, &crc, 0644); }), -EACCES);
}

TEST_F(ZelStoreTransferTest, PutsFromAFile) {
    const std::string data = pattern(300 * 1024, 3);
    TempFile file(data);
    // Here the checksum is a result, unlike in put_object, where the caller supplies it. The odd
    // start value shows that it gets overwritten and is not used as a seed.
    uint64_t crc = 12345;
    std::string etag;
    const auto before = zel_metric("zel_write_from_disk");
    ASSERT_EQ(on([&] { return store->put_object_from_fd("/f", file.fd(), 1000, 200'000, &crc, &etag); }), 200'000);
    // The checksum covers the range sent, file bytes 1000 to 201000, not the whole file.
    EXPECT_EQ(crc, crc_of(std::string_view(data).substr(1000, 200'000)));
    EXPECT_TRUE(etag.starts_with("\"")) << etag;
    EXPECT_TRUE(get("p/f") == data.substr(1000, 200'000));
    EXPECT_EQ(zel_metric("zel_write_from_disk").count, before.count + 1);
    EXPECT_EQ(zel_metric("zel_write_from_disk").bytes, before.bytes + 200'000);

    // Nothing to send: the checksum of no data.
    crc = 12345;
    // A length of 0 still creates the object, and the checksum is set to 0 instead of keeping
    // 12345.
    EXPECT_EQ(on([&] { return store->put_object_from_fd("/empty", file.fd(), 0, 0, &crc, nullptr); }), 0);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(get("p/empty"), "");
    // Without a checksum pointer the bytes still go.
    EXPECT_EQ(on([&] { return store->put_object_from_fd("/nocrc", file.fd(), 0, 10, nullptr, nullptr); }), 10);
    EXPECT_EQ(get("p/nocrc"), data.substr(0, 10));
    // The uploads to "/f" and "/nocrc" count, the empty one does not.
    EXPECT_EQ(zel_metric("zel_write_from_disk").count, before.count + 2);

    // The file ends before the bytes asked for.
    EXPECT_LT(on([&] { return store->put_object_from_fd("/short", file.fd(), 200'000, 200'000, &crc, nullptr); }), 0);
    EXPECT_EQ(get("p/short"), "<missing>");
}

// A connection reset while the body goes is retried by the client: the
// writer starts again from the file's offset and its checksum from 0.
TEST_F(ZelStoreTransferTest, FileUploadFailures) {
    // 409600 bytes, so a reset after 150000 falls in the middle of the body.
    const std::string data = pattern(400 * 1024, 5);
    TempFile file(data);
    uint64_t crc = 0;
    ASSERT_EQ(zelsim->add_fault(FaultRule("reset").method("PUT").count(1).number("after_bytes", 150'000)), 200);
    EXPECT_EQ(on([&] { return store->put_object_from_fd("/retried", file.fd(), 0, data.size(), &crc, nullptr); }),
              ssize_t(data.size()));
    // Equal to a single pass over the data: bytes read before the reset must not enter the
    // checksum twice.
    EXPECT_EQ(crc, crc_of(data));
    EXPECT_TRUE(get("p/retried") == data);

    // Every attempt reset: the upload fails.
    ASSERT_EQ(zelsim->add_fault(FaultRule("reset").method("PUT").count(10).number("after_bytes", 150'000)), 200);
    EXPECT_LT(on([&] { return store->put_object_from_fd("/reset", file.fd(), 0, data.size(), &crc, nullptr); }), 0);
    // The rule allowed ten resets; any left over would hit the uploads that follow.
    zelsim->clear_faults();
    // Stored with other bytes: the answer and the object itself say so.
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("PUT").count(1)), 200);
    ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("HEAD").count(1)), 200);
    EXPECT_EQ(on([&] { return store->put_object_from_fd("/wrong", file.fd(), 0, data.size(), &crc, nullptr); }),
              -EIO);

    // Bytes changed after their checksum was taken.
    arm(FI_Modify_Staging_Data);
    EXPECT_EQ(on([&] { return store->put_object_from_fd("/modified", file.fd(), 0, 1000, &crc, nullptr); }), -EIO);
    // A body write reported failed on every attempt fails the upload.
    arm(FI_Upload_BodyWriter_Partial_Fail, 10);
    // Armed ten times so that the fault outlasts the client's retries; once it ran out, a later
    // attempt could succeed.
    EXPECT_LT(on([&] { return store->put_object_from_fd("/partial", file.fd(), 0, 1000, &crc, nullptr); }), 0);
}

TEST_F(ZelStoreTransferTest, Appends) {
    const std::string first = "abc", second = "defgh";
    iovec one{const_cast<char*>(first.data()), first.size()};
    iovec two{const_cast<char*>(second.data()), second.size()};
    uint64_t crc = crc_of(first);
    const auto before = zel_metric("zel_write");
    // Position 0 on a key without an object creates it.
    EXPECT_EQ(on([&] { return store->append_object("/log", &one, 1, 0, &crc, false); }), 3);
    // The service checks the whole object's checksum after an append.
    crc = crc_of(first + second);
    // The position must equal the current length, 3 here. The result is the 5 bytes added, while
    // the checksum covers all 8.
    EXPECT_EQ(on([&] { return store->append_object("/log", &two, 1, 3, &crc, false); }), 5);
    EXPECT_EQ(get("p/log"), first + second);
    EXPECT_EQ(zel_metric("zel_write").count, before.count + 2);
    EXPECT_EQ(zel_metric("zel_write").bytes, before.bytes + 8);

    // The object is 8 bytes long by now, so position 3 is not its end and the append is refused.
    EXPECT_EQ(on([&] { return store->append_object("/log", &two, 1, 3, nullptr, false); }), -EOPNOTSUPP);
    put("p/plain", "x");
    // Position 1 is the right end of this object, but it was made by a plain put and cannot be
    // appended to; the error is the same.
    EXPECT_EQ(on([&] { return store->append_object("/plain", &two, 1, 1, nullptr, false); }), -EOPNOTSUPP);
    EXPECT_EQ(zel_metric("zel_write").count, before.count + 2);
}

TEST_F(ZelStoreTransferTest, MultipartUploads) {
    const std::string first = pattern(200 * 1024, 7), second = pattern(5000, 8);
    // The 4 bytes of "head" make the second part start at file offset 4, so ignoring the offset
    // would change its content and checksum.
    TempFile file("head" + second);
    void* upload = nullptr;
    const auto writes = zel_metric("zel_write"), from_disk = zel_metric("zel_write_from_disk");
    ASSERT_EQ(on([&] { return store->init_multipart_upload("/mp", &upload); }), 0);
    ASSERT_NE(upload, nullptr);
    // One part gathered from two buffers, 1000 and 203800 bytes.
    iovec iov[2] = {{const_cast<char*>(first.data()), 1000}, {const_cast<char*>(first.data()) + 1000, first.size() - 1000}};
    // crc1 goes in to be checked against the part; crc2 comes out, computed while the file is
    // read.
    uint64_t crc1 = crc_of(first), crc2 = 0;
    EXPECT_EQ(on([&] { return store->upload_part(upload, iov, 2, 1, &crc1); }), ssize_t(first.size()));
    EXPECT_EQ(on([&] { return store->upload_part_from_fd(upload, file.fd(), 4, second.size(), 2, &crc2); }),
              ssize_t(second.size()));
    EXPECT_EQ(crc2, crc_of(second));
    // The completion is checked against the checksum of the parts joined in order of their
    // numbers.
    uint64_t whole = crc_of(first + second);
    std::string etag;
    ASSERT_EQ(on([&] { return store->complete_multipart_upload(upload, &whole, &etag); }), 0);
    // The ETag of a multipart object ends in its number of parts.
    EXPECT_TRUE(etag.ends_with("-2\"")) << etag;
    EXPECT_TRUE(get("p/mp") == first + second);
    EXPECT_EQ(zel_metric("zel_write").count, writes.count + 1);
    // Parts are counted by their source: the one from memory here, the one from the file under
    // zel_write_from_disk. The completion adds to neither count.
    EXPECT_EQ(zel_metric("zel_write").bytes, writes.bytes + first.size());
    EXPECT_EQ(zel_metric("zel_write_from_disk").count, from_disk.count + 1);

    // A part whose checksum differs, then the upload dropped.
    ASSERT_EQ(on([&] { return store->init_multipart_upload("/dropped", &upload); }), 0);
    uint64_t wrong = crc1 + 1;
    // A refused part does not end the upload; it stays open until the abort below.
    EXPECT_EQ(on([&] { return store->upload_part(upload, iov, 2, 1, &wrong); }), -EIO);
    EXPECT_EQ(on([&] { return store->abort_multipart_upload(upload); }), 0);
    EXPECT_EQ(get("p/dropped"), "<missing>");
}

// Parts copied from the object that the upload replaces.
TEST_F(ZelStoreTransferTest, PartCopies) {
    const std::string old = pattern(300 * 1024, 9), tail = "new tail";
    put("p/old", old);
    void* upload = nullptr;
    ASSERT_EQ(on([&] { return store->init_multipart_upload("/old", &upload); }), 0);
    uint64_t crc = 0;
    // Offset and length in the old object, then the part number. Success is 0, not the number of
    // bytes as with upload_part.
    EXPECT_EQ(on([&] { return store->upload_part_copy(upload, 0, 150'000, 1, &crc); }), 0);
    EXPECT_EQ(crc, crc_of(std::string_view(old).substr(0, 150'000)));
    iovec iov{const_cast<char*>(tail.data()), tail.size()};
    EXPECT_EQ(on([&] { return store->upload_part(upload, &iov, 1, 2, nullptr); }), ssize_t(tail.size()));
    ASSERT_EQ(on([&] { return store->complete_multipart_upload(upload, nullptr, nullptr); }), 0);
    // The old object stays readable as the copy's source until the completion replaces it, here
    // with 150000 + 8 bytes.
    EXPECT_TRUE(get("p/old") == old.substr(0, 150'000) + tail);

    // The fault point spoils the reported checksum of a successful copy only.
    ASSERT_EQ(on([&] { return store->init_multipart_upload("/old", &upload); }), 0);
    arm(FI_RandomWrite_Copy_Part_No_Crc);
    EXPECT_EQ(on([&] { return store->upload_part_copy(upload, 0, 150'000, 1, &crc); }), 0);
    // All bits set stands in for the checksum of the copied range, although the copy itself
    // succeeded.
    EXPECT_EQ(crc, ~uint64_t(0));
    arm(FI_RandomWrite_Copy_Part_No_Crc);
    crc = 5;
    // The object is now 150008 bytes long, so the range lies wholly behind its end. The copy
    // fails, and crc keeps its 5 even with the fault point armed.
    EXPECT_EQ(on([&] { return store->upload_part_copy(upload, 1'000'000, 10, 2, &crc); }), -EINVAL);
    EXPECT_EQ(crc, 5u);
    EXPECT_EQ(on([&] { return store->abort_multipart_upload(upload); }), 0);
}

}  // namespace
}  // namespace ZelFileSystem
