/*
 * Runs the local file system adaptors against a temporary directory and checks their results with
 * raw system calls or with known file contents. The fixture supplies the runtime, the directory
 * and a factory for file systems; a test opens files through that factory, and tests of data
 * transfer repeat the same steps for each engine from data_engines(). Expected errno values are
 * part of the contract, so they are checked right after the failing call, before another call can
 * change them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keltan/fs/local_file.h"
#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/aligned_buffer.h"
#include "tests/keltan/fs/direct_io.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/sanitizer_limits.h"

namespace {

using keltan::fs::AioFileAdaptor;
using keltan::fs::IFile;
using keltan::fs::IFileSystem;
using keltan::fs::IFileSystemXAttr;
using keltan::fs::IFileXAttr;
using keltan::fs::LocalFileSystemAdaptor;
using keltan::fs::PsyncFileAdaptor;

// The adaptor hands out its descriptor encoded in the pointer value, so it is converted back and
// never dereferenced. A closed file gives -1.
int fd_of(IFile* f) {
    return static_cast<int>(reinterpret_cast<intptr_t>(f->get_underlay_object(0)));
}
// Needs an open descriptor: for a closed one fcntl returns -1, whose bits would read as O_DIRECT
// being set.
bool has_direct(IFile* f) {
    return fcntl(fd_of(f), F_GETFL) & O_DIRECT;
}

// The engines that move data; POSIX aio only where the build can check it.
std::vector<int> data_engines() {
    // The io_uring code is not in the list; EngineCodesChooseTheFileClass shows that its files are
    // of the psync class as well.
    std::vector<int> engines{keltan::fs::ioengine_psync, keltan::fs::ioengine_libaio};
    if (zelfs::testing::POSIX_AIO_CHECKABLE) engines.push_back(keltan::fs::ioengine_posixaio);
    return engines;
}

// The runtime is declared first and so destroyed last, after the directory and after the files and
// file systems local to a test body.
class LocalFs : public ::testing::Test {
protected:
    RuntimeScope runtime{32};
    TempDir dir;

    // Without a root, paths reach the kernel as given, so tests pass absolute ones. With a root
    // they are taken relative to it, and the result is null when the root is refused.
    std::unique_ptr<IFileSystem> fs(int engine, const char* root = nullptr) {
        return std::unique_ptr<IFileSystem>(new_localfs_adaptor(root, engine));
    }
    void require_direct_io() {
        if (!direct_io_supported(dir.path()))
            GTEST_SKIP() << "no O_DIRECT on the file system of " << dir.path();
    }
};

TEST_F(LocalFs, EngineCodesChooseTheFileClass) {
    require_direct_io();
    // An unknown code such as 7 falls back to the psync class. io_uring also yields psync files
    // and differs only in the class of the file system, which is checked separately.
    struct Case {
        int engine;
        bool libaio, posixaio, psync;
    } cases[] = {
        {keltan::fs::ioengine_psync, false, false, true},
        {keltan::fs::ioengine_libaio, true, false, false},
        {keltan::fs::ioengine_posixaio, false, true, false},
        {keltan::fs::ioengine_iouring, false, false, true},
        {7, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        auto local = fs(c.engine, "");
        ASSERT_NE(dynamic_cast<LocalFileSystemAdaptor*>(local.get()), nullptr);
        EXPECT_EQ(dynamic_cast<keltan::fs::IouringFileSystem*>(local.get()) != nullptr,
                  c.engine == keltan::fs::ioengine_iouring);
        std::unique_ptr<IFile> f(local->open((dir / "f").c_str(), O_CREAT | O_RDWR, 0644));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(dynamic_cast<AioFileAdaptor<keltan::libaio>*>(f.get()) != nullptr, c.libaio);
        EXPECT_EQ(dynamic_cast<AioFileAdaptor<keltan::posixaio>*>(f.get()) != nullptr, c.posixaio);
        EXPECT_EQ(dynamic_cast<PsyncFileAdaptor*>(f.get()) != nullptr, c.psync);
        // The flags passed to open do not include O_DIRECT, so where it shows up the adaptor has
        // added it, and that happens for libaio alone.
        EXPECT_EQ(has_direct(f.get()), c.libaio);
        EXPECT_EQ(f->filesystem(), local.get());

        // creat never asks for O_DIRECT.
        std::unique_ptr<IFile> created(local->creat((dir / "g").c_str(), 0644));
        ASSERT_NE(created, nullptr);
        EXPECT_FALSE(has_direct(created.get()));
    }
}

TEST_F(LocalFs, ARootConfinesPathsAndANonDirectoryRootIsRefused) {
    auto rooted = fs(keltan::fs::ioengine_psync, dir.path().c_str());
    ASSERT_NE(rooted, nullptr);
    EXPECT_EQ(rooted->mkdir("/sub", 0755), 0);
    // The leading slash means the root, so this creates sub/x inside the temporary directory, as
    // the raw access call confirms. The regular file is then used below as a root that is not a
    // directory.
    std::unique_ptr<IFile> f(rooted->open("/sub/x", O_CREAT | O_WRONLY, 0644));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(access((dir / "sub/x").c_str(), F_OK), 0);
    EXPECT_NE(dynamic_cast<IFileSystemXAttr*>(rooted.get()), nullptr);

    // The local file system goes with the failed sub-tree, once (the sanitizer
    // build would report a leak or a double free).
    errno = 0;
    EXPECT_EQ(new_localfs_adaptor((dir / "sub/x").c_str(), keltan::fs::ioengine_libaio), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A missing root gives EINVAL too, not the ENOENT of the underlying lookup.
    EXPECT_EQ(new_localfs_adaptor((dir / "missing").c_str(), keltan::fs::ioengine_psync), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocalFs, FailuresReturnNullWithTheSystemErrno) {
    auto local = fs(keltan::fs::ioengine_psync);
    EXPECT_EQ(local->open((dir / "missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(local->creat((dir / "missing/x").c_str(), 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(local->opendir((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A file system has no single descriptor to hand out, unlike a file.
    EXPECT_EQ(local->get_underlay_object(0), nullptr);
    EXPECT_EQ(errno, ENOSYS);

    // A negative descriptor is refused with EINVAL at construction, whereas a failed open keeps
    // the errno of the system call.
    EXPECT_EQ(new_localfile_adaptor(-1, keltan::fs::ioengine_psync), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_localfile_adaptor((dir / "missing").c_str(), O_RDONLY, 0, keltan::fs::ioengine_posixaio),
              nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalFs, BareDescriptorsAndPathsMakeFilesWithoutOwner) {
    require_direct_io();
    // Opening by path lets the adaptor add O_DIRECT for libaio. Wrapping a descriptor that is
    // already open, as below, leaves its flags as they were.
    std::unique_ptr<IFile> opened(
        open_localfile_adaptor((dir / "f").c_str(), O_CREAT | O_RDWR, 0644, keltan::fs::ioengine_libaio));
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(has_direct(opened.get()));
    EXPECT_EQ(opened->filesystem(), nullptr);

    int fd = ::open((dir / "f").c_str(), O_RDWR);
    std::unique_ptr<IFile> wrapped(new_localfile_adaptor(fd, keltan::fs::ioengine_libaio));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(fd_of(wrapped.get()), fd);
    EXPECT_FALSE(has_direct(wrapped.get()));
}

TEST_F(LocalFs, CloseTwiceAndFlushesOfAClosedFileReachTheKernel) {
    for (int engine : data_engines()) {
        SCOPED_TRACE(engine);
        // The temporary file system is destroyed at the end of this statement, so the file has to
        // work without it, and filesystem() must not be used here. creat leaves O_DIRECT out, so
        // this test needs no support for it.
        std::unique_ptr<IFile> f(fs(engine)->creat((dir / "f").c_str(), 0644));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->fsync(), 0);
        EXPECT_EQ(f->fdatasync(), 0);
        EXPECT_EQ(f->sync_file_range(0, 0, SYNC_FILE_RANGE_WRITE), 0);
        EXPECT_EQ(f->close(), 0);
        // Closing again is a successful no-op, because the first close replaced the descriptor
        // with -1.
        EXPECT_EQ(f->close(), 0);
        EXPECT_EQ(fd_of(f.get()), -1);
        // A flush that only pretended would report success here.
        EXPECT_EQ(f->fsync(), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(f->fdatasync(), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(f->sync_file_range(0, 0, SYNC_FILE_RANGE_WRITE), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(LocalFs, DataRoundTripsThroughEveryEngine) {
    require_direct_io();
    // Direct I/O wants aligned addresses, lengths and offsets, so the buffers come from
    // aligned_buffer and all sizes are multiples of this block.
    const size_t kBlock = 4096;
    for (int engine : data_engines()) {
        SCOPED_TRACE(engine);
        auto local = fs(engine);
        // The engines share one file name. Truncating keeps data written by the previous engine
        // from satisfying the reads of the next.
        std::unique_ptr<IFile> f(local->open((dir / "data").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644));
        ASSERT_NE(f, nullptr);
        auto a = aligned_buffer(kBlock, 'a'), b = aligned_buffer(kBlock, 'b'),
             c = aligned_buffer(2 * kBlock, 'c');
        EXPECT_EQ(f->pwrite(a.get(), kBlock, 0), (ssize_t)kBlock);
        // Blocks are laid out as a at 0, b at 4096 and c from 8192 to 16384.
        struct iovec out[2] = {{b.get(), kBlock}, {c.get(), 2 * kBlock}};
        EXPECT_EQ(f->pwritev(out, 2, kBlock), (ssize_t)(3 * kBlock));

        auto in1 = aligned_buffer(2 * kBlock), in2 = aligned_buffer(2 * kBlock);
        // The read is split differently from the writes: two pieces of 8192 bytes, the first
        // holding a and b, the second c. A mistake in crossing vector boundaries would show up as
        // wrong bytes.
        struct iovec in[2] = {{in1.get(), 2 * kBlock}, {in2.get(), 2 * kBlock}};
        EXPECT_EQ(f->preadv(in, 2, 0), (ssize_t)(4 * kBlock));
        EXPECT_EQ(memcmp(in1.get(), a.get(), kBlock), 0);
        EXPECT_EQ(memcmp(in1.get() + kBlock, b.get(), kBlock), 0);
        EXPECT_EQ(memcmp(in2.get(), c.get(), 2 * kBlock), 0);

        // Reading at the end gives 0.
        EXPECT_EQ(f->pread(in1.get(), kBlock, 4 * kBlock), 0);
        struct stat st;
        EXPECT_EQ(f->fstat(&st), 0);
        EXPECT_EQ(st.st_size, (off_t)(4 * kBlock));
    }
}

TEST_F(LocalFs, StreamCallsUseTheKernelOffsetOnlyForPsync) {
    require_direct_io();
    const size_t kBlock = 4096;
    auto block = aligned_buffer(2 * kBlock, 'z');
    {
        // Written through a plain descriptor, so the content does not depend on the engine under
        // test.
        int fd = ::open((dir / "f").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::write(fd, block.get(), 2 * kBlock), (ssize_t)(2 * kBlock));
        ::close(fd);
    }
    for (int engine : data_engines()) {
        SCOPED_TRACE(engine);
        std::unique_ptr<IFile> f(fs(engine)->open((dir / "f").c_str(), O_RDONLY));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->read(block.get(), kBlock), (ssize_t)kBlock);
        // The aio calls take explicit offsets, so those adaptors keep a position of their own and
        // the kernel's stays at 0. For psync the read moves the kernel offset to 4096.
        EXPECT_EQ(::lseek(fd_of(f.get()), 0, SEEK_CUR),
                  engine == keltan::fs::ioengine_psync ? (off_t)kBlock : 0);
        EXPECT_EQ(f->lseek(0, SEEK_END), (off_t)(2 * kBlock));
        EXPECT_EQ(f->read(block.get(), kBlock), 0);
        // From the end at 8192, one block back is 4096, and the next read returns the last block
        // whichever side keeps the position.
        EXPECT_EQ(f->lseek(-(off_t)kBlock, SEEK_CUR), (off_t)kBlock);
        EXPECT_EQ(f->read(block.get(), kBlock), (ssize_t)kBlock);
    }
}

// A file with data at 0 and at 1 MiB and a hole between, 2 MiB long.
class SparseFile : public LocalFs {
protected:
    static constexpr off_t kMiB = 1 << 20;
    void SetUp() override {
        int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        std::string block(4096, 's');
        ASSERT_EQ(::pwrite(fd, block.data(), 4096, 0), 4096);
        ASSERT_EQ(::pwrite(fd, block.data(), 4096, kMiB), 4096);
        // Extends the file without writing, which leaves a second hole from the end of the block
        // at 1 MiB up to 2 MiB.
        ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0);
        ::close(fd);
    }
};

TEST_F(SparseFile, SeekDataAndHoleFollowTheKernelAndMoveThePosition) {
    for (int engine : data_engines()) {
        SCOPED_TRACE(engine);
        std::unique_ptr<IFile> f(fs(engine)->open((dir / "sparse").c_str(), O_RDONLY));
        ASSERT_NE(f, nullptr);
        // Where the first hole starts depends on the block size of the file system, so it is only
        // bounded. One that reports no holes would answer with the file's end, 2 MiB, and fail the
        // upper bound.
        off_t hole = f->lseek(0, SEEK_HOLE);
        ASSERT_GT(hole, 0);
        ASSERT_LT(hole, kMiB);
        // Moving by 0 from the current position reads it without changing it.
        EXPECT_EQ(f->lseek(0, SEEK_CUR), hole);
        EXPECT_EQ(f->lseek(hole, SEEK_DATA), kMiB);
        EXPECT_EQ(f->lseek(0, SEEK_CUR), kMiB);
        // Past the last data the kernel says ENXIO and the position stays.
        EXPECT_EQ(f->lseek(kMiB + 4096, SEEK_DATA), -1);
        EXPECT_EQ(errno, ENXIO);
        EXPECT_EQ(f->lseek(0, SEEK_CUR), kMiB);
    }
}

TEST_F(SparseFile, FiemapAndPunchingAHole) {
    std::unique_ptr<IFile> f(fs(keltan::fs::ioengine_psync)->open((dir / "sparse").c_str(), O_RDWR));
    ASSERT_NE(f, nullptr);
    // Returns the number of mapped extents, or -1 when the call fails.
    auto count_extents = [&]() -> int {
        // The extent array follows the header in memory, so the buffer has room for both.
        // fm_extent_count must not exceed the 8 reserved here, or the kernel could write past the
        // end.
        alignas(keltan::fs::fiemap) char buf[sizeof(keltan::fs::fiemap) + 8 * sizeof(fiemap_extent)] = {};
        auto* map = reinterpret_cast<keltan::fs::fiemap*>(buf);
        map->fm_length = FIEMAP_MAX_OFFSET;
        // Flushes the file first, so that blocks whose allocation was delayed are counted.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = 8;
        if (f->fiemap(map) < 0) return -1;
        return map->fm_mapped_extents;
    };
    int before = count_extents();
    if (before < 0) GTEST_SKIP() << "no FIEMAP here";
    // One extent for each 4096-byte block written in SetUp; the holes have none.
    EXPECT_EQ(before, 2);
    // Linux accepts punching a hole only together with KEEP_SIZE. It frees the block at 1 MiB, so
    // one extent remains and a search for data from there finds nothing.
    EXPECT_EQ(f->fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kMiB, 4096), 0);
    EXPECT_EQ(count_extents(), 1);
    EXPECT_EQ(f->lseek(kMiB, SEEK_DATA), -1);
}

TEST_F(LocalFs, UserExtendedAttributesOnFilesAndPaths) {
    auto local = fs(keltan::fs::ioengine_psync, dir.path().c_str());
    std::unique_ptr<IFile> f(local->open("/f", O_CREAT | O_RDWR, 0644));
    ASSERT_NE(f, nullptr);
    auto* fx = dynamic_cast<IFileXAttr*>(f.get());
    auto* px = dynamic_cast<IFileSystemXAttr*>(local.get());
    ASSERT_NE(fx, nullptr);
    ASSERT_NE(px, nullptr);
    // Both a probe for support and the write that the following reads rely on. Any failure other
    // than ENOTSUP is left for the checks below to catch.
    if (fx->fsetxattr("user.tag", "v1", 2, 0) < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user xattrs here";

    char value[16];
    EXPECT_EQ(fx->fgetxattr("user.tag", value, sizeof(value)), 2);
    EXPECT_EQ(std::string(value, 2), "v1");
    EXPECT_EQ(px->setxattr("/f", "user.other", "v22", 3, XATTR_CREATE), 0);
    // XATTR_CREATE insists on a new name, so repeating the call must fail.
    EXPECT_EQ(px->setxattr("/f", "user.other", "v22", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(px->getxattr("/f", "user.other", value, sizeof(value)), 3);
    // One byte cannot hold the 3-byte value, and the call fails instead of cutting it short.
    EXPECT_EQ(px->getxattr("/f", "user.other", value, 1), -1);
    EXPECT_EQ(errno, ERANGE);

    char list[64];
    ssize_t n = fx->flistxattr(list, sizeof(list));
    // Names are separated by NUL bytes, so the expected string needs an explicit length: 9 for
    // "user.tag" with its terminator plus 11 for "user.other" makes 20.
    EXPECT_EQ(std::string(list, n), std::string("user.tag\0user.other\0", 20));
    EXPECT_EQ(px->listxattr("/f", list, sizeof(list)), n);

    EXPECT_EQ(fx->fremovexattr("user.tag"), 0);
    EXPECT_EQ(px->removexattr("/f", "user.other"), 0);
    EXPECT_EQ(px->getxattr("/f", "user.other", value, sizeof(value)), -1);
    EXPECT_EQ(errno, ENODATA);

    // The l-forms act on a symbolic link itself, where user.* is not allowed.
    EXPECT_EQ(local->symlink("f", "/link"), 0);
    EXPECT_EQ(px->lsetxattr("/link", "user.tag", "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // The plain form follows the link, so the attribute lands on "f". The l-form right after still
    // finds none on the link.
    EXPECT_EQ(px->setxattr("/link", "user.tag", "x", 1, 0), 0);
    EXPECT_EQ(px->lgetxattr("/link", "user.tag", value, sizeof(value)), -1);
    EXPECT_EQ(px->getxattr("/link", "user.tag", value, sizeof(value)), 1);
    EXPECT_EQ(px->llistxattr("/link", list, sizeof(list)), 0);
    EXPECT_EQ(px->lremovexattr("/link", "user.tag"), -1);
}

TEST_F(LocalFs, PathOperationsAreTheSystemCalls) {
    auto local = fs(keltan::fs::ioengine_psync);
    auto p = [&](const char* name) { return dir / name; };
    EXPECT_EQ(local->mkdir(p("d").c_str(), 0755), 0);
    // The temporary owner destroys the file object at once; only the path is needed from here on.
    std::unique_ptr<IFile>(local->creat(p("d/f").c_str(), 0600));
    EXPECT_EQ(local->truncate(p("d/f").c_str(), 100), 0);
    EXPECT_EQ(local->chmod(p("d/f").c_str(), 0640), 0);
    struct stat st;
    EXPECT_EQ(local->stat(p("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Changing the owner to the current user and group needs no privilege.
    EXPECT_EQ(local->chown(p("d/f").c_str(), getuid(), getgid()), 0);

    EXPECT_EQ(local->link(p("d/f").c_str(), p("d/hard").c_str()), 0);
    EXPECT_EQ(local->symlink("f", p("d/soft").c_str()), 0);
    char target[16];
    EXPECT_EQ(local->readlink(p("d/soft").c_str(), target, sizeof(target)), 1);
    EXPECT_EQ(local->lstat(p("d/soft").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(local->lchown(p("d/soft").c_str(), getuid(), getgid()), 0);

    // The first element is the access time and the second the modification time, so st_mtime
    // becomes 2000. utimbuf below has the same order, giving 4000.
    struct timeval times[2] = {{1000, 0}, {2000, 0}};
    EXPECT_EQ(local->utimes(p("d/f").c_str(), times), 0);
    EXPECT_EQ(local->stat(p("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(local->lutimes(p("d/soft").c_str(), times), 0);
    struct utimbuf ut = {3000, 4000};
    EXPECT_EQ(local->utime(p("d/f").c_str(), &ut), 0);
    EXPECT_EQ(local->stat(p("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 4000);

    EXPECT_EQ(local->rename(p("d/hard").c_str(), p("d/moved").c_str()), 0);
    EXPECT_EQ(local->access(p("d/moved").c_str(), R_OK), 0);
    // A FIFO can be made without privilege, and its device number is ignored.
    EXPECT_EQ(local->mknod(p("d/fifo").c_str(), S_IFIFO | 0600, 0), 0);
    struct statfs sfs;
    struct statvfs svfs;
    EXPECT_EQ(local->statfs(p("d").c_str(), &sfs), 0);
    EXPECT_EQ(local->statvfs(p("d").c_str(), &svfs), 0);
    EXPECT_EQ(local->syncfs(), 0);

    // Four entries are still inside: the file, its renamed hard link, the symbolic link and the
    // FIFO. Removal succeeds only after each is unlinked.
    EXPECT_EQ(local->rmdir(p("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    for (const char* name : {"d/f", "d/moved", "d/soft", "d/fifo"})
        EXPECT_EQ(local->unlink(p(name).c_str()), 0);
    EXPECT_EQ(local->rmdir(p("d").c_str()), 0);
    EXPECT_EQ(local->access(p("d").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalFs, FileCallsForwardToTheDescriptor) {
    auto local = fs(keltan::fs::ioengine_posixaio);
    std::unique_ptr<IFile> f(local->open((dir / "f").c_str(), O_CREAT | O_RDWR, 0644));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ftruncate(8192), 0);
    EXPECT_EQ(f->fchmod(0600), 0);
    EXPECT_EQ(f->fchown(getuid(), getgid()), 0);
    struct stat st;
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Mode 0 extends the size as well as allocating: 8192 + 4096 = 12288.
    EXPECT_EQ(f->fallocate(0, 8192, 4096), 0);
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 12288);

    errno = 0;
    EXPECT_EQ(f->fadvise(0, 0, POSIX_FADV_SEQUENTIAL), 0);
    // Like posix_fadvise, this returns the error number itself and leaves errno alone, which is
    // why errno was cleared beforehand.
    EXPECT_EQ(f->fadvise(0, 0, 12345), EINVAL);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(f->ioctl(0), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(f->do_appendv(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOSYS);
}

}  // namespace
