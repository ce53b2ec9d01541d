/*
 * Runs the read, refill, write and release paths of ICacheStore and ICachePool against real files
 * in a temporary directory. A pool opens a PageStore over a media file, and a miss is read from
 * CountingSource and comes back through do_pwritev2, which records the filled pages.
 * queryRefillRange consults that record to tell what is still missing. The tests judge by counters
 * of opens, source reads and media writes whether the cache or the source answered. Stores borrow
 * the fixture's source by raw pointer, so a pool is made inside the test body and is gone before
 * the fixture is torn down.
 */
#include "keltan/fs/cache/cache_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/forward.h"
#include "keltan/fs/localfs.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::CACHE_IO_NO_REFILL;
using keltan::fs::CACHE_OPEN_NO_SOURCE;
using keltan::fs::CacheStat;
using keltan::fs::ForwardFileBase_Ownership;
using keltan::fs::ForwardFSBase_Ownership;
using keltan::fs::ICachePool;
using keltan::fs::ICacheStore;
using keltan::fs::IFile;
using keltan::fs::IFileSystem;

constexpr size_t kPage = 4096;
// Two pages, so a miss on one page also brings in its neighbour. Several expected source read
// counts below depend on this.
constexpr uint64_t kUnit = 8192;

// A store whose medium is one local file; it remembers which whole pages it
// has written (and the last partial page of the object). Readers on other
// vCPUs reach it at once, so the page set has a lock.
class PageStore : public ICacheStore {
public:
    explicit PageStore(IFile* media) : media_(media) {}
    ~PageStore() override { delete media_; }

    int set_quota(size_t) override { return enosys(); }
    int stat(CacheStat*) override { return enosys(); }
    // Forgets pages from the one holding offset up to the end of the range; a count of all ones
    // means everything after offset. With offset 4096 and count 5000 the end is 9096, so pages 1
    // and 2 go. Only the open-ended form cuts the media file; otherwise the bytes stay there and
    // are merely no longer counted as cached.
    int evict(off_t offset, size_t count, int) override {
        uint64_t end = count == ~size_t(0) ? UINT64_MAX : offset + count;
        std::lock_guard lock(pages_mutex_);
        for (auto it = pages.lower_bound(offset / kPage); it != pages.end() && *it * kPage < end;) {
            it = pages.erase(it);
        }
        return count == ~size_t(0) ? media_->ftruncate(offset) : 0;
    }
    // Returns the span from the first to the last missing page, widened to kUnit, or a size of 0
    // when nothing is missing. For offset 5000 and count 1000 with page 1 missing, lo is 4096 and
    // hi is 8192, which gives [0, 8192). The span may include pages already held and may run past
    // the end of the object.
    std::pair<off_t, size_t> queryRefillRange(off_t offset, size_t count) override {
        uint64_t lo = UINT64_MAX, hi = 0;
        std::lock_guard lock(pages_mutex_);
        for (uint64_t p = offset / kPage; p * kPage < uint64_t(offset + count); ++p) {
            if (pages.count(p)) continue;
            lo = std::min(lo, p * kPage);
            hi = (p + 1) * kPage;
        }
        // lo and hi keep their starting values when no page was missing, so lo stays above hi.
        if (lo >= hi) return {0, 0};
        uint64_t start = lo / kUnit * kUnit, end = (hi + kUnit - 1) / kUnit * kUnit;
        return {off_t(start), end - start};
    }
    int fstat(struct stat* st) override { return media_->fstat(st); }
    ssize_t do_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int) override {
        return media_->preadv(iov, iovcnt, offset);
    }
    ssize_t do_pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int) override {
        // Counted before the media is touched, so a failed write counts as well.
        ++writes;
        ssize_t ret = media_->pwritev(iov, iovcnt, offset);
        if (ret <= 0) return ret;
        uint64_t end = offset + ret;
        // The pages are recorded only after the media write has returned, so a reader that finds a
        // page in the set can rely on its bytes being in the file.
        std::lock_guard lock(pages_mutex_);
        // Starts at the first page boundary at or after offset, so a page written only from its
        // middle is not recorded. A page that is cut short counts only when the write reaches the
        // object's end: with a size of 100000, writing 1696 bytes at 98304 ends at 100000 and
        // records page 24, though that page would run to 102400.
        for (uint64_t p = (offset + kPage - 1) / kPage; (p + 1) * kPage <= end || (p * kPage < end && int64_t(end) >= actual_size_); ++p) {
            pages.insert(p);
        }
        return ret;
    }

    std::atomic<int> writes{0};

private:
    static int enosys() {
        errno = ENOSYS;
        return -1;
    }
    // Owned: the destructor deletes it.
    IFile* media_;
    std::mutex pages_mutex_;
    // Page indexes, that is, offset divided by kPage. Guarded by pages_mutex_.
    std::set<uint64_t> pages;
};

// Keeps one media file per store name in a directory.
class DirPool : public ICachePool {
public:
    DirPool(IFileSystem* media, uint32_t threads)
        : ICachePool(threads, 128, UINT32_MAX, false, 10'000'000), media_(media) {}
    // The stores hold files opened through media_. Members are destroyed before the base
    // destructor runs, so the stores have to be cleared here, while media_ is still alive.
    ~DirPool() override { stores_clear(); }

    int set_quota(std::string_view, uint64_t) override { return -1; }
    int stat(CacheStat*, std::string_view) override { return -1; }
    int evict(std::string_view) override { return -1; }
    int evict(uint64_t) override { return -1; }
    int rename(std::string_view, std::string_view) override { return -1; }
    // Ignores the caller's flags and mode: the media file is opened for reading and writing, and
    // created if absent. Parent directories are not created, so a name such as /no/such/dir fails.
    // The name is copied into a string because a string_view need not end in a null byte.
    ICacheStore* do_open(std::string_view name, int, mode_t) override {
        ++opens;
        IFile* f = media_->open(std::string(name).c_str(), O_RDWR | O_CREAT, 0600);
        return f ? new PageStore(f) : nullptr;
    }

    // Includes failed attempts, which lets a test see that a failure is tried again.
    int opens = 0;

private:
    std::unique_ptr<IFileSystem> media_;
};

// Counts the reads that reach the source's files.
class CountingSource : public ForwardFSBase_Ownership<IFileSystem> {
public:
    explicit CountingSource(IFileSystem* fs) : ForwardFSBase_Ownership<IFileSystem>(fs, true) {}
    IFile* open(const char* path, int flags, mode_t mode) override {
        IFile* f = fs_->open(path, flags, mode);
        // The wrapper points at this object's counter, so the files must not be used after the
        // file system is gone.
        return f ? new Counted(f, &reads) : nullptr;
    }
    std::atomic<int> reads{0};

private:
    class Counted : public ForwardFileBase_Ownership<IFile> {
    public:
        Counted(IFile* f, std::atomic<int>* reads) : ForwardFileBase_Ownership<IFile>(f, true), reads_(reads) {}
        // Only reads arriving through preadv2 are counted.
        ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
            ++*reads_;
            return file_->preadv2(iov, iovcnt, offset, flags);
        }

    private:
        std::atomic<int>* reads_;
    };
};

class CacheStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir / "media").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir / "src").c_str(), 0700), 0);
        source.reset(new CountingSource(new_localfs_adaptor((dir / "src").c_str(), 0)));
        content.resize(100000);
        // The i / 4096 term shifts the pattern by one for each page. Without it all pages would be
        // alike, since 4096 * 7 is a multiple of 256, and a read from the wrong page would pass
        // unseen.
        for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
        int fd = ::open((dir / "src/obj").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
    }
    // With the default of 0 threads, tests expect a refill to be in the media file by the time the
    // read returns. Pools made in one test share the media directory.
    std::unique_ptr<DirPool> make_pool(uint32_t threads = 0) {
        return std::make_unique<DirPool>(new_localfs_adaptor((dir / "media").c_str(), 0), threads);
    }
    // A store of the source object, read through from the counting source.
    PageStore* open_store(ICachePool* pool, int flags = O_RDWR) {
        // The cast holds because DirPool makes no other kind of store. The source is attached
        // after opening, so it must be in place before the first read.
        auto* store = static_cast<PageStore*>(pool->open("/obj", flags, 0600));
        if (store) store->src_fs_ = source.get();
        return store;
    }
    ssize_t read(ICacheStore* store, size_t count, off_t offset, std::string* out = nullptr, int flags = 0) {
        std::string buf(count, '\0');
        // Splits the buffer into two uneven vectors so that reads have to cross a vector boundary:
        // 1000 bytes become 333 and 667.
        struct iovec iov[2] = {{buf.data(), count / 3}, {buf.data() + count / 3, count - count / 3}};
        ssize_t ret = store->preadv2(iov, 2, offset, flags);
        if (out) *out = buf.substr(0, ret > 0 ? ret : 0);
        return ret;
    }

    // Members are destroyed in reverse order, so the source goes first, then the directory, and
    // the runtime last.
    RuntimeScope runtime;
    TempDir dir;
    std::string content;
    std::unique_ptr<CountingSource> source;
};

TEST_F(CacheStore, ThePoolSharesOneStorePerNameAndKeepsAnIdleOne) {
    auto pool = make_pool();
    ICacheStore* a = pool->open("/a", O_RDWR, 0600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool->open("/a", O_RDWR, 0600), a);
    EXPECT_EQ(a->ref_count_, 2u);
    EXPECT_EQ(pool->opens, 1);
    EXPECT_EQ(a->src_name_, "/a");
    EXPECT_EQ(a->store_key_, "/a");
    // Gives back both references. The count falls to 0, yet the pool keeps the store.
    a->release(false);
    a->release(false);
    EXPECT_EQ(pool->open("/a", O_RDWR, 0600), a);  // lingering, not made again
    EXPECT_EQ(pool->opens, 1);
    a->release(false);

    // A forced release takes it out: the next open makes a new one.
    ICacheStore* b = pool->open("/b", O_RDWR, 0600);
    b->release(true);
    ICacheStore* b2 = pool->open("/b", O_RDWR, 0600);
    // Counts opens instead of comparing b2 with b, because a new store may be given the freed
    // address of the old one.
    EXPECT_EQ(pool->opens, 3);
    b2->release(false);

    testing::internal::CaptureStdout();
    EXPECT_EQ(pool->open("/no/such/dir", O_RDWR, 0600), nullptr);
    EXPECT_EQ(pool->open("/no/such/dir", O_RDWR, 0600), nullptr);  // tried again
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fileCachePool_ open file failed, name : /no/such/dir"),
              std::string::npos);
    EXPECT_EQ(pool->opens, 5);
}

TEST_F(CacheStore, TheNameTransformMakesTheKey) {
    auto pool = make_pool();
    struct Prefix {
        static size_t apply(void*, std::string_view name, char* buf, size_t size) {
            // Returning 0 leaves the name unchanged as the key. Otherwise the result is the key's
            // length, and "/x" becomes "/tx".
            if (name == "/keep") return 0;
            std::string key = "/t" + std::string(name.substr(1));
            return key.size() < size ? key.copy(buf, size) : 0;
        }
    };
    pool->set_trans_func({nullptr, &Prefix::apply});
    ICacheStore* s = pool->open("/x", O_RDWR, 0600);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->store_key_, "/tx");
    EXPECT_EQ(s->src_name_, "/x");
    EXPECT_EQ(::access((dir / "media/tx").c_str(), F_OK), 0);
    ICacheStore* k = pool->open("/keep", O_RDWR, 0600);
    EXPECT_EQ(k->store_key_, "/keep");
    s->release(false);
    k->release(false);
}

TEST_F(CacheStore, ReadsThroughTheCacheAndRefillsOnce) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    ASSERT_NE(store, nullptr);
    std::string got;
    EXPECT_EQ(read(store, 0, 10), 0);
    EXPECT_EQ(source->reads, 0);
    EXPECT_EQ(read(store, 1000, 5000, &got), 1000);
    EXPECT_EQ(got, content.substr(5000, 1000));
    EXPECT_EQ(store->actual_size_, 100000);
    EXPECT_EQ(source->reads, 1);  // the refill unit [0, 8192)
    // Bytes 100 to 3100 lie in page 0, which was not asked for before but came in with the same
    // refill unit.
    EXPECT_EQ(read(store, 3000, 100, &got), 3000);
    EXPECT_EQ(got, content.substr(100, 3000));
    EXPECT_EQ(source->reads, 1);  // from the cache

    // The object is 100000 bytes: a read at 99000 is cut to 1000, and one at or past the end gives
    // 0. The read at 8000 crosses 8192, from a cached page into a missing one.
    struct Case {
        off_t offset;
        size_t count;
        ssize_t result;
    } cases[] = {{99000, 5000, 1000}, {100000, 10, 0}, {200000, 10, 0}, {8000, 400, 400}, {-1, 10, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(read(store, c.count, c.offset, &got), c.result);
        if (c.result > 0) {
            EXPECT_EQ(got, content.substr(c.offset, c.result));
        }
    }
    // The bytes reached the medium as well.
    std::string media(100000, '\0');
    int fd = ::open((dir / "media/obj").c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, media.data(), 8192, 0), 8192);
    ::close(fd);
    EXPECT_EQ(media.substr(0, 8192), content.substr(0, 8192));
    store->release(false);
}

struct Reader {
    ICacheStore* store;
    std::string got;
    ssize_t ret = 0;
    // Static with a void pointer so that it fits thread_create. It asserts nothing itself; the
    // test checks ret and got after joining. Offset 16384 starts a refill unit.
    static void* run(void* arg) {
        auto* r = static_cast<Reader*>(arg);
        r->got.assign(4096, '\0');
        struct iovec iov = {r->got.data(), 4096};
        r->ret = r->store->preadv2(&iov, 1, 16384, 0);
        return nullptr;
    }
};

TEST_F(CacheStore, TwoReadersOfOneMissingRangeReadTheSourceOnce) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    // Learns the size beforehand, so the readers have only the missing range to compete for.
    ASSERT_EQ(store->tryget_size(), 0);
    Reader readers[2] = {{store, {}}, {store, {}}};
    keltan::join_handle* handles[2];
    for (int i = 0; i < 2; ++i) {
        handles[i] = keltan::thread_enable_join(keltan::thread_create(&Reader::run, &readers[i], 256 << 10));
    }
    for (auto* h : handles) keltan::thread_join(h);
    for (const Reader& r : readers) {
        EXPECT_EQ(r.ret, 4096);
        EXPECT_EQ(r.got, content.substr(16384, 4096));
    }
    EXPECT_EQ(source->reads, 1);
    // One write as well as one read: the second reader has to be served by the first one's refill,
    // not by its own.
    EXPECT_EQ(store->writes, 1);
    store->release(false);
}

TEST_F(CacheStore, ReadersOnTwoVCpusReadTheSourceOnce) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    ASSERT_EQ(store->tryget_size(), 0);
    Reader here{store, {}}, there{store, {}};
    std::thread other([&] {
        // The new OS thread needs a runtime of its own before it can use the store.
        RuntimeScope second;
        Reader::run(&there);
    });
    Reader::run(&here);
    // This join blocks the whole OS thread, and with it this vCPU, so it comes after the read on
    // this side has returned.
    other.join();
    for (const Reader* r : {&here, &there}) {
        EXPECT_EQ(r->ret, 4096);
        EXPECT_EQ(r->got, content.substr(16384, 4096));
    }
    EXPECT_EQ(source->reads, 1);
    store->release(false);
}

TEST_F(CacheStore, WithoutASourceOnlyTheCacheAnswers) {
    auto pool = make_pool();
    // The disk cache's way: no source, the size set after opening, its own writes.
    auto* store = static_cast<PageStore*>(pool->open("/obj", O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0644));
    ASSERT_NE(store, nullptr);
    // Set by hand, as there is no source to ask for the size.
    store->actual_size_ = 100000;
    struct iovec unit = {content.data(), kUnit};
    EXPECT_EQ(store->do_pwritev2(&unit, 1, 0, 0), ssize_t(kUnit));
    std::string got;
    EXPECT_EQ(read(store, 5000, 1000, &got, CACHE_IO_NO_REFILL), 5000);
    EXPECT_EQ(got, content.substr(1000, 5000));
    testing::internal::CaptureStdout();
    // A marker value: a miss on a store opened without a source has to leave errno alone and log
    // nothing. Offset kUnit is the first byte not cached.
    errno = 1234;
    EXPECT_EQ(read(store, 100, kUnit), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    store->release(false);

    // Without a source file system a miss is logged.
    PageStore* plain = static_cast<PageStore*>(pool->open("/other", O_RDWR, 0600));
    plain->actual_size_ = 5000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read(plain, 100, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cache preadv2 failed, offset : 0, count : 100, flags : 0"),
              std::string::npos);
    plain->release(false);
}

// Vectors are copied into a fixed array on the way: more than it holds is
// refused before the source or the media is touched.
TEST_F(CacheStore, MoreVectorsThanTheStoreCopiesAreRefused) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    constexpr size_t kPiece = 64;
    constexpr int kMax = ICacheStore::kMaxIov;
    std::string buf((kMax + 1) * kPiece, '\0');
    std::vector<struct iovec> iov(kMax + 1);
    for (size_t i = 0; i < iov.size(); ++i) iov[i] = {&buf[i * kPiece], kPiece};

    errno = 0;
    EXPECT_EQ(store->preadv2(iov.data(), kMax + 1, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(source->reads, 0);
    // Exactly the limit is accepted. This read also makes the object's size known, which the write
    // below depends on.
    EXPECT_EQ(store->preadv2(iov.data(), kMax, 0, 0), ssize_t(kMax * kPiece));
    EXPECT_EQ(buf.substr(0, kMax * kPiece), content.substr(0, kMax * kPiece));

    // A write that crosses the known end is copied to be cut there.
    errno = 0;
    // The offset is page-aligned, so EINVAL cannot come from the alignment rule.
    EXPECT_EQ(store->pwritev2(iov.data(), kMax + 1, 98304, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    store->release(false);
}

TEST_F(CacheStore, WritesWithinTheKnownSizeArePageAligned) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    // The alignment and cutting rules tested here need the size to be known first.
    ASSERT_EQ(store->tryget_size(), 0);
    std::string data(8192, 'w');
    struct Case {
        off_t offset;
        size_t count;
        ssize_t result;
    } cases[] = {
        {100, 4096, -1},        // unaligned offset
        {4096, 1000, -1},       // unaligned length inside the object
        {0, 8192, 8192},        // aligned
        {94208, 5792, 5792},    // unaligned length that reaches the end
        {98304, 8192, 1696},    // cut at the end
        {100000, 4096, 0},      // at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        struct iovec iov = {data.data(), c.count};
        testing::internal::CaptureStdout();
        EXPECT_EQ(store->pwritev2(&iov, 1, c.offset, 0), c.result);
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_NE(log.find("size or offset is not aligned to 4096"), std::string::npos);
        }
    }
    store->release(false);
}

TEST_F(CacheStore, PrefetchRefillsWholePagesUpToTheEnd) {
    auto pool = make_pool();
    PageStore* store = open_store(pool.get());
    EXPECT_EQ(store->prefetch(0, 8192, 0), 0);
    EXPECT_EQ(source->reads, 0);
    EXPECT_EQ(store->prefetch(0, 5000, 0), 4096);  // the page that holds the offset
    EXPECT_EQ(source->reads, 1);
    // The count comes before the offset. 90000 is rounded down to its page start, 86016, and the
    // end is cut at 100000, so 13984 bytes are refilled.
    EXPECT_EQ(store->prefetch(1 << 20, 90000, 0), 100000 - 86016);
    // Also shows that the last, partial page was recorded as held.
    EXPECT_EQ(store->queryRefillRange(86016, 100000 - 86016).second, 0u);
    store->release(false);
}

TEST_F(CacheStore, ABackgroundWriteFillsTheCacheAfterTheReaderHasItsBytes) {
    auto pool = make_pool(4);
    PageStore* store = open_store(pool.get());
    std::string got;
    EXPECT_EQ(read(store, 1000, 20000, &got), 1000);
    EXPECT_EQ(got, content.substr(20000, 1000));
    // The write runs on a refill thread of this vCPU; it holds its own reference.
    for (int i = 0; i < 1000 && pool->refilling() > 0; ++i) keltan::thread_yield();
    // The loop gives up after 1000 yields, so this tells a finished refill from one that is stuck.
    EXPECT_EQ(pool->refilling(), 0);
    EXPECT_EQ(store->writes, 1);
    EXPECT_EQ(store->ref_count_, 1u);
    // The first read missed the unit [16384, 24576), which also covers 17000, so the source is not
    // read again.
    EXPECT_EQ(read(store, 1000, 17000, &got), 1000);
    EXPECT_EQ(source->reads, 1);
    store->release(false);
}

TEST_F(CacheStore, AReleaseWithNoReferenceLeftIsReportedAndIgnored) {
    int fd = ::open((dir / "media/lonely").c_str(), O_CREAT | O_RDWR, 0600);
    auto* store = new PageStore(new_localfile_adaptor(fd, 0));
    // No pool opened this store, so its single reference is set by hand. The release below
    // destroys it, and it must not be touched afterwards.
    store->ref_count_ = 1;
    testing::internal::CaptureStdout();
    store->release(false);  // the last one: a store without a pool goes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    auto pool = make_pool();
    ICacheStore* s = pool->open("/s", O_RDWR, 0600);
    s->release(false);
    testing::internal::CaptureStdout();
    s->release(false);  // one too many: the pool still holds it
    EXPECT_NE(testing::internal::GetCapturedStdout().find("whose references are all given back"), std::string::npos);
    // The count stays at 0 instead of wrapping round, as an unsigned value would if it were
    // lowered again.
    EXPECT_EQ(s->ref_count_, 0u);
}

}  // namespace
