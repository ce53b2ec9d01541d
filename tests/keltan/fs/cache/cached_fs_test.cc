#include "keltan/fs/cache/cached_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "keltan/fs/cache/cache_store.h"
#include "keltan/fs/cache/cached_file.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/keltan/fs/cache/pool_files.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::CACHE_OPEN_CACHE_AUTHORITATIVE;
using keltan::fs::CACHE_OPEN_NO_SOURCE;
using keltan::fs::CachedFile;
using keltan::fs::FileCachePool;
using keltan::fs::FileCacheStore;
using keltan::fs::ICachedFileSystem;
using keltan::fs::IFile;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPeriod = 30'000'000;
constexpr uint64_t kLifetime = 10'000'000;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// The full-file cache as the disk cache builds it, with an optional source.
std::unique_ptr<ICachedFileSystem> assemble(keltan::fs::IFileSystem* src, const std::string& cache_dir,
                                            uint64_t refill_unit, uint64_t floor = 0) {
    return std::unique_ptr<ICachedFileSystem>(new_full_file_cached_fs(
        src, media_fs(cache_dir), refill_unit, 1, kPeriod, floor, nullptr, 0, nullptr, nullptr, kLifetime));
}

TEST(FullFileCachedFs, RefillUnitsAreZeroOrPowersOfTwoOfWholePages) {
    RuntimeScope runtime;
    TempDir dir;
    struct Case {
        uint64_t unit;
        bool accepted;
    } cases[] = {{0, true}, {4096, true}, {8192, true}, {kMiB, true}, {6144, false}, {12288, false}, {2048, false}};
    for (const Case& c : cases) {
        auto* media = media_fs(dir.path());
        testing::internal::CaptureStdout();
        errno = 0;
        std::unique_ptr<ICachedFileSystem> fs(new_full_file_cached_fs(nullptr, media, c.unit, 1, kPeriod, 0, nullptr,
                                                                      0, nullptr, nullptr, kLifetime));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fs != nullptr, c.accepted) << c.unit;
        if (!c.accepted) {
            EXPECT_EQ(errno, EINVAL) << c.unit;
            EXPECT_NE(log.find("refill Unit need to be aligned to 4KB and power of 2"), std::string::npos);
            delete media;  // refused: it stays the caller's
            continue;
        }
        // The disk cache's road over the assembled pool: open, miss, fill, hit.
        auto* store = fs->get_pool()->open("/obj", O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600);
        ASSERT_NE(store, nullptr);
        store->actual_size_ = 2 * kMiB;
        // A unit of 0 refills the missing pages themselves.
        uint64_t expected = c.unit ? c.unit : 4096;
        auto [offset, size] = store->queryRefillRange(5000, 100);
        EXPECT_EQ(uint64_t(offset), 5000 / expected * expected) << c.unit;
        EXPECT_EQ(size, expected) << c.unit;
        std::string unit = pattern(size);
        struct iovec iov = {unit.data(), unit.size()};
        EXPECT_EQ(store->do_pwritev2(&iov, 1, offset, 0), ssize_t(size));
        EXPECT_EQ(store->queryRefillRange(5000, 100).second, 0u);
        store->release(false);
        ::unlink((dir / "obj").c_str());
    }
}

// A small tmpfs: its total is far under the water mark, so only the free
// space floor evicts. Objects written one after the other keep the floor: the
// oldest ones go, the newest stay.
TEST(FullFileCachedFs, TheAssembledCacheKeepsTheFreeSpaceFloor) {
    RuntimeScope runtime;
    TempDir dir;
    std::string mnt = dir / "tmpfs";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    const uint64_t floor = 3 * kMiB;
    {
        auto fs = assemble(nullptr, mnt, kMiB, floor);
        ASSERT_NE(fs, nullptr);
        auto* pool = static_cast<FileCachePool*>(fs->get_pool());
        std::string unit = pattern(kMiB);
        struct iovec iov = {unit.data(), unit.size()};
        testing::internal::CaptureStdout();
        for (int i = 0; i < 8; ++i) {
            auto* store = static_cast<FileCacheStore*>(
                pool->open(("/o" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600));
            ASSERT_NE(store, nullptr);
            store->actual_size_ = kMiB;
            EXPECT_EQ(store->do_pwritev2(&iov, 1, 0, 0), ssize_t(kMiB)) << i;
            store->release(false);
        }
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("disk free space below floor 3145728, force recycle"), std::string::npos);
        struct statvfs st;
        ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
        // The last write may have taken the disk under the floor again; the
        // run it forced brought it back.
        EXPECT_GE(uint64_t(st.f_bavail) * st.f_frsize, floor);
        EXPECT_EQ(allocated_bytes(mnt + "/o0"), 0);
        EXPECT_EQ(allocated_bytes(mnt + "/o7"), int64_t(kMiB));
        EXPECT_FALSE(pool->isFull());
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// A cached file system over a local source directory. Source reads are
// counted by the store's AUDIT "download" records.
class CachedFs : public ::testing::Test {
protected:
    RuntimeScope runtime;
    TempDir src_dir, cache_dir;
    std::string data = pattern(3 * 4096 + 100);
    std::unique_ptr<keltan::fs::IFileSystem> src{new_localfs_adaptor(src_dir.path().c_str(), 0)};
    std::unique_ptr<ICachedFileSystem> fs;
    CaptureLogOutput audit;
    ScopedLogger audit_logger{default_audit_logger, &audit, ALOG_AUDIT};

    void SetUp() override {
        int fd = ::open((src_dir / "obj").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ::close(fd);
        fs = assemble(src.get(), cache_dir.path(), 4096);
        ASSERT_NE(fs, nullptr);
    }
    int downloads() {
        int n = 0;
        for (const std::string& line : audit.texts()) n += line.find("|download[pathname=") != std::string::npos;
        return n;
    }
    std::string read_at(IFile* f, off_t offset, size_t count) {
        std::string out(count, '\0');
        ssize_t n = f->pread(out.data(), count, offset);
        out.resize(n < 0 ? 0 : n);
        return out;
    }
};

TEST_F(CachedFs, ReadsFillTheCacheOnceAndOpensShareTheStore) {
    std::unique_ptr<IFile> f(fs->open("/obj", O_RDONLY));
    ASSERT_NE(f, nullptr);
    // The cache file is made at once, readable by its owner only.
    struct stat st;
    ASSERT_EQ(::stat((cache_dir / "obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_at(f.get(), 0, data.size()), data);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(read_at(f.get(), 100, 5000), data.substr(100, 5000));
    EXPECT_EQ(downloads(), 1);

    std::unique_ptr<IFile> g(fs->open("/obj", O_RDWR));
    auto* cf = static_cast<CachedFile*>(f.get());
    auto* cg = static_cast<CachedFile*>(g.get());
    EXPECT_EQ(cf->get_store(), cg->get_store());
    EXPECT_EQ(cg->get_store()->ref_count_.load(), 2u);
    EXPECT_EQ(cg->query(0, data.size()), 0);
    EXPECT_EQ(cg->filesystem(), fs.get());
}

TEST_F(CachedFs, ReadAndWriteKeepTheirOwnPositions) {
    std::unique_ptr<IFile> f(fs->open("/obj", O_RDWR));
    std::string got(100, '\0');
    ASSERT_EQ(f->read(got.data(), 100), 100);
    EXPECT_EQ(got, data.substr(0, 100));
    std::string page(4096, 'W');
    ASSERT_EQ(f->write(page.data(), page.size()), 4096);  // at 0, not at 100
    ASSERT_EQ(f->read(got.data(), 100), 100);
    EXPECT_EQ(got, std::string(100, 'W'));
    EXPECT_EQ(read_at(f.get(), 4096, 10), data.substr(4096, 10));
    errno = 0;
    EXPECT_EQ(f->lseek(0, SEEK_SET), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(CachedFs, FstatAnswersAKnownUnalignedSizeWithoutTheSource) {
    std::unique_ptr<IFile> f(fs->open("/obj", O_RDONLY));
    ASSERT_EQ(read_at(f.get(), 0, 10).size(), 10u);  // learns the size from the source
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_mode = 0123;
    ASSERT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, off_t(data.size()));
    EXPECT_EQ(st.st_mode, 0123u);  // the source was not asked
    EXPECT_EQ(st.st_ino, ino_t(-1));

    // A whole number of pages: the source answers.
    ASSERT_EQ(f->ftruncate(8192), 0);
    ASSERT_EQ(f->fstat(&st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, off_t(data.size()));
    EXPECT_EQ(st.st_ino, ino_t(-1));
}

TEST_F(CachedFs, FallocateDropsWholePagesAndWillNeedRefillsOnlyWhatIsMissing) {
    std::unique_ptr<IFile> f(fs->open("/obj", O_RDONLY));
    auto* cf = static_cast<CachedFile*>(f.get());
    ASSERT_EQ(f->fadvise(0, data.size(), POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(cf->query(0, data.size()), 0);
    // Cached already: nothing is read from the source.
    EXPECT_EQ(f->fadvise(0, data.size(), POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(downloads(), 1);

    struct Case {
        off_t offset, len;
        off_t dropped_from, dropped_to;
    } cases[] = {
        {100, 10, 0, 4096},         // widened outward to the whole first page
        {4096, 4096, 4096, 8192},   // exactly one page
        {8000, 200, 4096, 12288},   // across a page boundary
        {-5, 10, 0, 4096},          // a negative offset counts from 0
        {12288, -1, 12288, 16384},  // all ones: everything from the offset on
    };
    for (const Case& c : cases) {
        ASSERT_EQ(f->fadvise(0, data.size(), POSIX_FADV_WILLNEED), 0);
        ASSERT_EQ(cf->query(0, data.size()), 0);
        EXPECT_EQ(f->fallocate(0, c.offset, c.len), 0) << c.offset;
        for (off_t page = 0; page < off_t(data.size()); page += 4096) {
            bool dropped = page >= c.dropped_from && page < c.dropped_to;
            EXPECT_EQ(cf->query(page, 1) != 0, dropped) << c.offset << " " << page;
        }
    }
    // The last case left the tail missing: WILLNEED over the whole object
    // reads just that from the source.
    int before = downloads();
    ASSERT_EQ(f->fadvise(0, data.size(), POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(downloads(), before + 1);
    EXPECT_EQ(f->fallocate(0, 0, 0), 0);
    EXPECT_EQ(cf->query(0, data.size()), 0);
    EXPECT_EQ(read_at(f.get(), 0, data.size()), data);
    EXPECT_EQ(downloads(), before + 1);

    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(f->fadvise(0, 10, POSIX_FADV_DONTNEED), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("advice 4 is not implemented"), std::string::npos);
}

// Unlinking a path that is open elsewhere takes its store out of the pool's
// cache at once: the open file keeps its store, a new open gets a new one.
TEST_F(CachedFs, UnlinkWhileOpenElsewhere) {
    std::unique_ptr<IFile> f(fs->open("/obj", O_RDONLY));
    ASSERT_EQ(read_at(f.get(), 0, data.size()), data);
    auto* held = static_cast<CachedFile*>(f.get())->get_store();
    EXPECT_EQ(fs->unlink("/obj"), 0);
    EXPECT_NE(::access((src_dir / "obj").c_str(), F_OK), 0);
    // The old store forgot its bytes but still reads through its open source.
    EXPECT_NE(static_cast<CachedFile*>(f.get())->query(0, 10), 0);
    EXPECT_EQ(read_at(f.get(), 0, data.size()), data);
    std::unique_ptr<IFile> g(fs->open("/obj", O_RDONLY));
    ASSERT_NE(g, nullptr);
    EXPECT_NE(static_cast<CachedFile*>(g.get())->get_store(), held);
}

TEST_F(CachedFs, AnAuthoritativeCreateOpensTheSourceToo) {
    std::unique_ptr<IFile> f(fs->open("/new", O_RDWR | O_CREAT | CACHE_OPEN_CACHE_AUTHORITATIVE, 0644));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(::access((src_dir / "new").c_str(), F_OK), 0);
    // Truncation goes to the source file.
    ASSERT_EQ(f->ftruncate(5000), 0);
    struct stat st;
    ASSERT_EQ(::stat((src_dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    // Extended attributes are the source file's.
    auto* xf = dynamic_cast<keltan::fs::IFileXAttr*>(f.get());
    ASSERT_NE(xf, nullptr);
    if (xf->fsetxattr("user.k", "v", 1, 0) == 0) {
        char v = 0;
        EXPECT_EQ(::getxattr((src_dir / "new").c_str(), "user.k", &v, 1), 1);
        EXPECT_EQ(v, 'v');
    }

    testing::internal::CaptureStdout();
    IFile* g = fs->open("/missing/dir/x", O_RDWR | O_CREAT | CACHE_OPEN_CACHE_AUTHORITATIVE, 0644);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g, nullptr);
    EXPECT_NE(log.find("Get source file failed"), std::string::npos);
}

TEST(CachedFsWithoutSource, OnlyTheCacheAnswers) {
    RuntimeScope runtime;
    TempDir dir;
    auto fs = assemble(nullptr, dir.path(), kMiB);
    ASSERT_NE(fs, nullptr);
    delete fs->open("/cached", O_RDONLY | CACHE_OPEN_NO_SOURCE);
    EXPECT_EQ(fs->access("/cached", R_OK), 0);
    EXPECT_EQ(fs->access("/absent", R_OK), -1);
    struct stat st;
    EXPECT_EQ(fs->stat("/cached", &st), -1);
    EXPECT_EQ(fs->opendir("/"), nullptr);
    EXPECT_EQ(fs->mkdir("/d", 0700), -1);
    errno = 0;
    EXPECT_EQ(fs->symlink("/a", "/b"), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(fs->creat("/c", 0600), nullptr);
    // Renames are the pool's to refuse; unlinks drop the cache file.
    errno = 0;
    EXPECT_EQ(fs->rename("/cached", "/other"), -1);
    EXPECT_EQ(errno, ENOSYS);
    // The cache file is emptied; the store made to empty it lingers for its
    // lifetime, and the file with it.
    ASSERT_TRUE(make_allocated_file(dir / "cached", kMiB));
    EXPECT_EQ(fs->unlink("/cached"), 0);
    EXPECT_EQ(allocated_bytes(dir / "cached"), 0);
}

}  // namespace
