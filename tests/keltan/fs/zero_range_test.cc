/*
 * Checks which fallocate calls zero_range and trim turn into, and what they do to a file's bytes,
 * size and errors. The fixture fills a file with 16384 bytes of 'd' and opens it again behind a
 * logging wrapper, which notes each mode before passing the call on. The tests then compare the
 * ordered list of modes and read the whole file back. One logged mode means the first attempt
 * settled the matter, and three mean that the fallback ran.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keltan/fs/forward.h"
#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::ForwardFileBase_Ownership;
using keltan::fs::IFile;

// Records the mode of every fallocate that reaches the file.
class FallocateLog : public ForwardFileBase_Ownership<IFile> {
public:
    explicit FallocateLog(IFile* file) : ForwardFileBase_Ownership<IFile>(file, true) {}
    std::vector<int> modes;
    // The mode is logged before the call is forwarded, so a refused attempt counts too; the
    // read-only and tmpfs cases rely on that.
    int fallocate(int mode, off_t offset, off_t len) override {
        modes.push_back(mode);
        return file_->fallocate(mode, offset, len);
    }
};

// A file with no fallocate of its own.
class NoAllocate : public ForwardFileBase_Ownership<IFile> {
public:
    explicit NoAllocate(IFile* file) : ForwardFileBase_Ownership<IFile>(file, true) {}
    int fallocate(int mode, off_t offset, off_t len) override {
        // The qualified call runs the base class's version and never reaches the wrapped file,
        // although that file could allocate.
        return IFile::fallocate(mode, offset, len);
    }
};

class ZeroRange : public ::testing::Test {
protected:
    RuntimeScope runtime;
    TempDir dir;
    const std::string data = std::string(16384, 'd');

    // The data is written through a separate descriptor, so the file has its contents even when
    // flags is O_RDONLY.
    std::unique_ptr<FallocateLog> open_file(const std::string& path, int flags = O_RDWR) {
        int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
        EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
        ::close(fd);
        return std::make_unique<FallocateLog>(open_localfile_adaptor(path.c_str(), flags, 0, 0));
    }
    // Compares the whole file, not just the range: after zeroing 8192 bytes at 4096, bytes 0 to
    // 4095 and 12288 to 16383 must still be 'd'.
    void expect_zeroed(IFile* f, off_t offset, size_t len) {
        std::string got(data.size(), '\0');
        ASSERT_EQ(f->pread(got.data(), got.size(), 0), ssize_t(data.size()));
        std::string expected = data;
        expected.replace(offset, len, std::string(len, '\0'));
        EXPECT_EQ(got, expected);
    }
};

TEST_F(ZeroRange, ZeroesInPlaceWhereTheFileSystemCan) {
    auto f = open_file(dir / "f");
    EXPECT_EQ(f->zero_range(4096, 8192), 0);
    // A second mode in the log shows that the file system refused the first one, so there is no
    // in-place zeroing to check here.
    if (f->modes.size() > 1) GTEST_SKIP() << dir.path() << " cannot zero a range in place";
    EXPECT_EQ(f->modes, std::vector<int>{FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE});
    expect_zeroed(f.get(), 4096, 8192);
}

// tmpfs refuses FALLOC_FL_ZERO_RANGE with EOPNOTSUPP: punch, then allocate.
TEST_F(ZeroRange, FallsBackToPunchAndAllocateWhereZeroingIsNotSupported) {
    std::string mnt = dir / "tmpfs";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    {
        // The inner block destroys the wrapper before the tmpfs is unmounted.
        auto f = open_file(mnt + "/f");
        EXPECT_EQ(f->zero_range(4096, 8192), 0);
        EXPECT_EQ(f->modes, (std::vector<int>{FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE,
                                              FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_KEEP_SIZE}));
        expect_zeroed(f.get(), 4096, 8192);
        struct stat st;
        EXPECT_EQ(f->fstat(&st), 0);
        EXPECT_EQ(st.st_size, off_t(data.size()));
        // st_blocks counts units of 512 bytes, so a fully allocated file has 32 of them; a hole
        // left by the punch would lower the count.
        EXPECT_EQ(st.st_blocks * 512, off_t(data.size()));  // allocated again after the punch

        f->modes.clear();
        EXPECT_EQ(f->trim(0, 4096), 0);
        EXPECT_EQ(f->modes, std::vector<int>{FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE});
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(ZeroRange, OtherFailuresAreReturnedAsTheyCame) {
    // A descriptor opened for reading cannot be allocated: EBADF, no fallback.
    auto readonly = open_file(dir / "f", O_RDONLY);
    errno = 0;
    EXPECT_EQ(readonly->zero_range(0, 4096), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(readonly->modes.size(), 1u);

    NoAllocate plain(open_localfile_adaptor((dir / "f").c_str(), O_RDWR, 0, 0));
    // Both members have the same signature, so one loop can call them through a member pointer.
    for (auto call : {&IFile::zero_range, &IFile::trim}) {
        errno = 0;
        EXPECT_EQ((plain.*call)(0, 4096), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
}

}  // namespace
