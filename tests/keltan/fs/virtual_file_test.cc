/*
 * Tests a base class that derives stream, vector and scalar file calls from whichever positioned
 * calls a subclass supplies. Small in-memory files supply one kind and count the calls that
 * arrive, which shows the route taken. The base keeps the current position: lseek sets it and
 * stream calls move it by what was transferred. The read defaults call each other, so a subclass
 * has to override the scalar or the vector form, or a read would never end.
 */
#include "keltan/fs/virtual_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using keltan::fs::IFileSystem;
using keltan::fs::VirtualFile;

// A file in memory that implements only the scalar positioned calls, so every
// stream and vector call must reach them through the base's defaults.
class MemoryFile : public VirtualFile {
public:
    explicit MemoryFile(std::string data = {}) : data_(std::move(data)) {}

    int pread_calls = 0;
    int pwrite_calls = 0;
    std::string data_;

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++pread_calls;
        // Has to come before the subtraction below, which is unsigned and would wrap to a huge
        // count for an offset past the end.
        if (offset >= static_cast<off_t>(data_.size())) return 0;
        size_t n = std::min(count, data_.size() - offset);
        memcpy(buf, data_.data() + offset, n);
        return n;
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        ++pwrite_calls;
        // Grows the data but never shrinks it: 5 bytes at 8 turn 10 bytes into 13. A gap before
        // the offset would be filled with zeros.
        if (data_.size() < offset + count) data_.resize(offset + count);
        memcpy(data_.data() + offset, buf, count);
        return count;
    }
    int fstat(struct stat* st) override {
        if (fail_fstat) {
            errno = EIO;
            return -1;
        }
        *st = {};
        st->st_size = data_.size();
        return 0;
    }
    // Lets a test make the size lookup fail, and with it a seek relative to the end.
    bool fail_fstat = false;

    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int ftruncate(off_t) override { return 0; }
};

// The other direction: only the vector calls.
class VectorOnlyFile : public MemoryFile {
public:
    int preadv_calls = 0;
    using MemoryFile::MemoryFile;
    // Each entry continues where the bytes read so far end. The call names MemoryFile's pread
    // explicitly, because a virtual call would reach the override below, which leads back here
    // without end.
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        ++preadv_calls;
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i)
            total += MemoryFile::pread(iov[i].iov_base, iov[i].iov_len, offset + total);
        return total;
    }
    // Brings back the base's default over the version inherited from MemoryFile, so that scalar
    // reads go through preadv.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        return VirtualFile::pread(buf, count, offset);
    }
};

TEST(VirtualFile, LseekMovesThePositionAndSeekEndUsesFstat) {
    MemoryFile f(std::string(100, 'x'));
    EXPECT_EQ(f.lseek(-10, SEEK_END), 90);
    EXPECT_EQ(f.lseek(5, SEEK_CUR), 95);
    EXPECT_EQ(f.lseek(7, SEEK_SET), 7);

    errno = 0;
    // An unsupported origin fails without setting errno, which is why it is cleared first.
    EXPECT_EQ(f.lseek(0, SEEK_DATA), -1);
    EXPECT_EQ(errno, 0);

    f.fail_fstat = true;
    EXPECT_EQ(f.lseek(0, SEEK_END), -1);
    EXPECT_EQ(errno, EIO);
    // The failed seek left the position at 7.
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 7);
}

TEST(VirtualFile, StreamCallsAdvanceOnlyByWhatWasTransferred) {
    MemoryFile f("hello world");
    char buf[8] = {};
    EXPECT_EQ(f.read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 5);

    EXPECT_EQ(f.lseek(0, SEEK_END), 11);
    // A read at the end transfers nothing and so leaves the position at 11, where the following
    // write appends.
    EXPECT_EQ(f.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 11);

    EXPECT_EQ(f.write("!!", 2), 2);
    EXPECT_EQ(f.data_, "hello world!!");
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 13);

    // The casts drop const only because iov_base is a plain pointer; a write just reads these
    // literals.
    struct iovec iov[2] = {{(void*)"ab", 2}, {(void*)"cd", 2}};
    EXPECT_EQ(f.writev(iov, 2), 4);
    EXPECT_EQ(f.data_, "hello world!!abcd");
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 17);
}

TEST(VirtualFile, VectorsGoThroughOneBounceBuffer) {
    MemoryFile f("0123456789");
    char a[3], b[4], c[10];
    struct iovec iov[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {c, sizeof(c)}};
    // A short read fills the entries in order and reports what it read.
    EXPECT_EQ(f.preadv(iov, 3, 1), 9);
    // The entries ask for 3 + 4 + 10 = 17 bytes and 9 remain from offset 1. A single pread fetches
    // them, and they are dealt out as 3, 4 and 2.
    EXPECT_EQ(f.pread_calls, 1);
    EXPECT_EQ(std::string(a, 3), "123");
    EXPECT_EQ(std::string(b, 4), "4567");
    EXPECT_EQ(std::string(c, 2), "89");

    struct iovec out[2] = {{(void*)"AB", 2}, {(void*)"CDE", 3}};
    EXPECT_EQ(f.pwritev(out, 2, 8), 5);
    EXPECT_EQ(f.pwrite_calls, 1);
    EXPECT_EQ(f.data_, "01234567ABCDE");

    // With no entries the result is 0 and pread is not called, so the count stays at 1.
    EXPECT_EQ(f.preadv(iov, 0, 0), 0);
    EXPECT_EQ(f.pread_calls, 1);
}

// Vector calls entry by entry, straight into the caller's buffers.
class EntryByEntryFile : public MemoryFile {
public:
    using MemoryFile::MemoryFile;
    // Makes one pread per entry, with no joined buffer in between, so a short piece cannot be
    // carried over to the next entry.
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return piov_nocopy(Direction::read, iov, iovcnt, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return piov_nocopy(Direction::write, iov, iovcnt, offset);
    }
};

TEST(VirtualFile, EntryByEntryVectorsFailOnAShortPiece) {
    EntryByEntryFile f("0123456789");
    char a[3], b[4];
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    EXPECT_EQ(f.preadv(iov, 2, 2), 7);
    EXPECT_EQ(f.pread_calls, 2);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "2345678");

    // The failure is also reported on standard output, so capturing has to start before the call.
    testing::internal::CaptureStdout();
    // The first entry gets "567", but the second wants 4 bytes from offset 8 and only 2 are left.
    // The whole call then fails instead of returning a partial count.
    EXPECT_EQ(f.preadv(iov, 2, 5), -1);  // the second entry reaches the end
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed to read"), std::string::npos);

    struct iovec out[2] = {{(void*)"AB", 2}, {(void*)"CDE", 3}};
    EXPECT_EQ(f.pwritev(out, 2, 8), 5);
    EXPECT_EQ(f.pwrite_calls, 2);
    EXPECT_EQ(f.data_, "01234567ABCDE");
    EXPECT_EQ(f.preadv(iov, 0, 0), 0);
}

TEST(VirtualFile, ScalarCallsReachAVectorOnlyFile) {
    VectorOnlyFile f("abcdef");
    char buf[4];
    EXPECT_EQ(f.pread(buf, 4, 2), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(f.preadv_calls, 1);
}

TEST(IFileDefaults, OptionalCallsReportENOSYSAndFlagFormsDropTheFlags) {
    MemoryFile f("abc");
    // The argument is evaluated just before the body runs, so errno is read right after the call;
    // the generic parameter takes both int and ssize_t results.
    auto enosys = [](auto ret) {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(errno, ENOSYS);
    };
    enosys(f.fadvise(0, 0, 0));
    enosys(f.sync_file_range(0, 0, 0));
    enosys(f.fallocate(0, 0, 1));
    enosys(f.fiemap(nullptr));
    enosys(f.do_appendv(nullptr, 0, nullptr, nullptr));
    enosys(f.ioctl(0, 1, 2));
    // This one returns a pointer, so failure is null and not -1, and the helper does not fit.
    EXPECT_EQ(f.get_underlay_object(0), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(f.shutdown(ShutdownHow::ReadWrite), 0);

    char buf[3];
    struct iovec iov = {buf, sizeof(buf)};
    // The flag has no place in pread, where this call ends up, so it is dropped and the read
    // succeeds as usual.
    EXPECT_EQ(f.preadv2_mutable(&iov, 1, 0, RWF_NOWAIT), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    struct iovec out = {(void*)"xyz", 3};
    EXPECT_EQ(f.pwritev2_mutable(&out, 1, 3, RWF_DSYNC), 3);
    EXPECT_EQ(f.data_, "abcxyz");
}

}  // namespace
