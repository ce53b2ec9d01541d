// Open, read and release through the file system over the emulator: the
// bytes the kernel is handed, buffers of every size, close-to-open checks,
// the keep-cache answer, the per-file data cache and hidden files.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "src/fs/read/cache.h"
#include "tests/src/fs/bytes_of_pieces.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FaultRule;

constexpr size_t kMiB = 1 << 20;

// A prefetch_concurrency above 0 gives the file system a read pool, and 0 leaves it without one.
// The long attr_timeout keeps attributes from ageing during a test.
ZelFsOptions fs_options(uint32_t prefetch_concurrency = 256, bool close_to_open = false) {
    ZelFsOptions o;
    o.attr_timeout = 60;
    o.prefetch_concurrency = prefetch_concurrency;
    o.close_to_open = close_to_open;
    return o;
}

class OpenReadReleaseTest : public testing::ZelsimFsTest {
protected:
    // The defaults are what a caller sees when open fails before it fills in a handle, so check r
    // before using fh.
    struct Opened {
        int r = 0;
        uint64_t fh = 0;
        bool keep_cache = false;
    };
    static Opened open(TreeFs& fs, uint64_t ino, int flags = O_RDONLY) {
        Opened o;
        o.r = fs.open(ino, flags, &o.fh, &o.keep_cache);
        return o;
    }
    // What read hands the kernel: the bytes, "error N", or "no reply".
    static std::string read(TreeFs& fs, uint64_t ino, uint64_t fh, size_t size, off_t off) {
        // The string folds the whole read contract into one value to compare. A successful read
        // must reply exactly once with as many bytes as it returns, and a failed one must not
        // reply at all. A result of -5 without a reply becomes "error -5", and any breach becomes
        // a text that matches no expected data.
        std::string got = "no reply";
        int replies = 0;
        auto reply = [&](const iovec* pieces, int n) {
            ++replies;
            got = testing::bytes_of(pieces, n);
        };
        const ssize_t r = fs.read(ino, fh, size, off, IFileSystemFuseLL::ReadReply(reply));
        if (r < 0) return replies ? "reply and error" : "error " + std::to_string(r);
        if (replies != 1 || got.size() != size_t(r)) return "reply does not match the result";
        return got;
    }
    // A file the core has met, `size` bytes as it saw them; its nodeid.
    static uint64_t add_file(TreeFs& fs, std::string_view name, int64_t size) {
        // No lookup runs here. The size is set by hand and is only what the core believes, so a
        // test can make it differ from the object in the store.
        Inode* f = fs.add(fs.root(), name, INODE_FILE);
        f->size = size;
        return f->nodeid;
    }
    // The object written, and its file met by the core; its nodeid.
    uint64_t put_file(TreeFs& fs, const std::string& name, const std::string& data) {
        // The size given to the inode is that of the data just stored, so core and store agree
        // until a test changes one of them.
        put(name, data);
        return add_file(fs, name, int64_t(data.size()));
    }
    static FileInode* inode(TreeFs& fs, uint64_t ino) { return static_cast<FileInode*>(fs.find(ino)); }
};

TEST_F(OpenReadReleaseTest, ReadsGiveTheObjectsBytesWhateverTheBufferKind) {
    // The 17 extra bytes put the end of the file off every block boundary, so the last block is a
    // partial one.
    const size_t size = 3 * kMiB + 17;
    const std::string data = byte_pattern(size);
    for (uint32_t prefetch : {256u, 0u}) {  // with and without a read pool
        SCOPED_TRACE(prefetch);
        TreeFs& z = make_fs(fs_options(prefetch));
        const uint64_t ino = put_file(z, "f", data);
        Opened o = open(z, ino);
        ASSERT_EQ(o.r, 0);
        EXPECT_EQ(inode(z, ino)->open_ref_cnt, 1);
        struct Case {
            const char* name;
            off_t off;
            size_t size;
        };
        // Offsets and sizes are chosen around the 1 MiB block and the end of the file. "Across the
        // end" starts 10 bytes before the end and asks for 4096, so it must get 10. The last two
        // cases must succeed with an empty reply rather than an error.
        const std::vector<Case> cases = {
            {"one block from the start", 0, kMiB},
            {"across a block boundary", off_t(kMiB - 100), 128 * 1024},
            {"larger than a read block", off_t(kMiB / 2), 2 * kMiB},
            {"across the end", off_t(size - 10), 4096},
            {"at the end", off_t(size), 4096},
            {"beyond the end", off_t(size + kMiB), 4096},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The test for an offset at or past the end comes first because the subtraction is
            // unsigned: with an offset 1 MiB beyond the end, size minus offset would wrap to a
            // huge number.
            const size_t want = size_t(c.off) >= size ? 0 : std::min(c.size, size - size_t(c.off));
            const std::string got = read(z, ino, o.fh, c.size, c.off);
            ASSERT_EQ(got.size(), want) << got.substr(0, 40);
            // substr throws when its position lies past the end of the string, so the offset is
            // capped at size, where it yields an empty string. Comparing inside EXPECT_TRUE also
            // keeps megabytes of data out of a failure message.
            EXPECT_TRUE(got == data.substr(std::min(size_t(c.off), size), want));
        }
        EXPECT_EQ(z.flush(ino, o.fh), 0);  // nothing to upload
        EXPECT_EQ(z.fsync(ino, o.fh, true), 0);
        EXPECT_EQ(z.write(ino, o.fh, "x", 1, 0), -EOPNOTSUPP);  // opened read-only
        EXPECT_EQ(z.release(ino, o.fh), 0);
        EXPECT_EQ(inode(z, ino)->open_ref_cnt, 0);
        // The pool exists only in the pass with prefetching. After the release no block may still
        // be in use, or reads would slowly drain the pool.
        if (z.read_pool()) {
            EXPECT_EQ(z.read_pool()->used_blocks(), 0u);
        }
    }
}

TEST_F(OpenReadReleaseTest, OpenOfWhatIsNotThereIsEstale) {
    TreeFs& z = make_fs(fs_options());
    const uint64_t ino = put_file(z, "f", "abc");
    // A nodeid the core never met and an inode already marked stale must give the same answer.
    EXPECT_EQ(open(z, 987654).r, -ESTALE);
    z.mark_stale(inode(z, ino));
    EXPECT_EQ(open(z, ino).r, -ESTALE);
}

TEST_F(OpenReadReleaseTest, CloseToOpenSeesObjectsChangedOrDeletedBehindTheMount) {
    TreeFs& z = make_fs(fs_options(256, true));
    const uint64_t ino = put_file(z, "f", "first");
    FileInode* f = inode(z, ino);

    // The first open meets the object's ETag and time for the first time.
    for (bool want_keep : {false, true}) {
        Opened a = open(z, ino);
        ASSERT_EQ(a.r, 0);
        // The first pass has nothing recorded to compare with, so it must answer false. The second
        // finds the object unchanged and lets the kernel keep its pages.
        EXPECT_EQ(a.keep_cache, want_keep);
        ASSERT_EQ(z.release(ino, a.fh), 0);
    }

    // The new object has 14 bytes instead of 5, so the open must also refresh the size. With the
    // old size the read below would stop after 5 bytes.
    put("f", "second, longer");
    // The mark is taken after the put, so the count below holds only what the open and the read
    // send: one HEAD for the check at open, and none for the read.
    const size_t mark = request_mark();
    Opened b = open(z, ino);
    ASSERT_EQ(b.r, 0);
    EXPECT_FALSE(b.keep_cache);  // the kernel must drop what it cached
    EXPECT_EQ(f->size, 14);
    EXPECT_EQ(read(z, ino, b.fh, 100, 0), "second, longer");
    EXPECT_EQ(requests_after(mark, "HEAD").size(), 1u);
    Opened c = open(z, ino);
    ASSERT_EQ(c.r, 0);
    EXPECT_TRUE(c.keep_cache);

    // Deleted while two handles are open: the open fails, the inode lives on.
    ASSERT_TRUE(remove("f"));
    // The handles still open are b and c, since the two from the loop were released. The failed
    // open must leave the count at 2, because its caller has no handle to release.
    EXPECT_EQ(open(z, ino).r, -ENOENT);
    EXPECT_FALSE(f->stale);
    EXPECT_EQ(f->open_ref_cnt, 2);
    ASSERT_EQ(z.release(ino, b.fh), 0);
    ASSERT_EQ(z.release(ino, c.fh), 0);
    // With none open, the inode turns stale and stays so.
    EXPECT_EQ(open(z, ino).r, -ENOENT);
    EXPECT_TRUE(f->stale);
    EXPECT_EQ(open(z, ino).r, -ESTALE);
    // Three opens failed after the removal, but only two reached the cloud. The last was refused
    // because the inode was already stale, so it adds no line here.
    EXPECT_EQ(log.count(ALOG_ERROR, "fail to open /f on the cloud with r -2"), 2u);
}

TEST_F(OpenReadReleaseTest, CloseToOpenTrustsAFileWithUnflushedWrites) {
    TreeFs& z = make_fs(fs_options(256, true));
    const uint64_t ino = put_file(z, "f", "abc");
    inode(z, ino)->dirty = true;
    // With the object gone, a check against the store could only fail. The open therefore succeeds
    // only if the dirty flag suppresses that check, which the empty request list confirms.
    ASSERT_TRUE(remove("f"));
    const size_t mark = request_mark();
    Opened o = open(z, ino);
    ASSERT_EQ(o.r, 0);
    EXPECT_TRUE(requests_after(mark).empty());
    // The flag was set by hand with no write behind it, so it is taken back before the release.
    inode(z, ino)->dirty = false;
    EXPECT_EQ(z.release(ino, o.fh), 0);
}

TEST_F(OpenReadReleaseTest, TruncatingAFileBeingWrittenIsRefusedOutsideRandomWrite) {
    struct Case {
        const char* name;
        bool random_write;
        bool dirty;
        int64_t size;
        int want;
    };
    const std::vector<Case> cases = {
        {"dirty and not empty", false, true, 10, -EBUSY},
        {"dirty but empty", false, true, 0, 0},
        {"clean", false, false, 10, 0},
        {"random write", true, true, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o = fs_options();
        // Setting temp_dir is what switches this file system to random write.
        if (c.random_write) o.temp_dir = "/tmp";
        TreeFs& z = make_fs(o);
        const uint64_t ino = put_file(z, "f", "0123456789");
        FileInode* f = inode(z, ino);
        f->dirty = c.dirty;
        // This overrides the size put_file recorded. In the "dirty but empty" case the core sees 0
        // bytes although the object holds ten, so the decision must rest on the inode's size and
        // not on the store's.
        f->size = c.size;
        Opened opened = open(z, ino, O_WRONLY | O_TRUNC);
        EXPECT_EQ(opened.r, c.want);
        // A refused open must not count as a reference: nobody would ever release it, and the file
        // would look open for good.
        EXPECT_EQ(f->open_ref_cnt, c.want == 0 ? 1 : 0);
        f->dirty = false;
        if (opened.r == 0) {
            EXPECT_EQ(z.release(ino, opened.fh), 0);
        }
    }
}

TEST_F(OpenReadReleaseTest, TheDataCacheLivesFromTheFirstOpenToTheLastRelease) {
    ZelFsOptions o = fs_options();
    // A size other than zero turns the per-file data cache on. The second file system below leaves
    // it unset.
    o.memory_data_cache_size = 64 * kMiB;
    TreeFs& z = make_fs(o);
    const uint64_t ino = put_file(z, "f", "abc");
    FileInode* f = inode(z, ino);
    EXPECT_EQ(f->data_cache, nullptr);
    Opened a = open(z, ino);
    ASSERT_EQ(a.r, 0);
    // Holding a shared_ptr keeps the first cache alive after the inode lets go of it. Its address
    // therefore cannot be reused by the replacement, and the inequality below really means a
    // different object.
    const std::shared_ptr<ICache> first = f->data_cache;
    ASSERT_NE(first, nullptr);
    Opened b = open(z, ino);
    EXPECT_EQ(f->data_cache, first);  // shared by the second handle
    // Set by hand to stand for changed content. The next open must then swap the cache, clear the
    // flag and deny the kernel its old pages, even though a and b are still open.
    f->data_changed = true;
    Opened c = open(z, ino);
    EXPECT_FALSE(c.keep_cache);
    EXPECT_NE(f->data_cache, first);  // started over empty
    EXPECT_NE(f->data_cache, nullptr);
    EXPECT_FALSE(f->data_changed);
    // Both handles opened before the swap go first. The cache must survive them because c still
    // holds the file open: its life follows the number of open handles, not which handle created
    // it.
    for (uint64_t fh : {a.fh, b.fh}) ASSERT_EQ(z.release(ino, fh), 0);
    EXPECT_NE(f->data_cache, nullptr);
    ASSERT_EQ(z.release(ino, c.fh), 0);
    EXPECT_EQ(f->data_cache, nullptr);

    // Without a data cache configured, no file gets one.
    TreeFs& plain = make_fs(fs_options());
    const uint64_t plain_ino = put_file(plain, "f", "abc");
    Opened p = open(plain, plain_ino);
    ASSERT_EQ(p.r, 0);
    EXPECT_EQ(inode(plain, plain_ino)->data_cache, nullptr);
    ASSERT_EQ(plain.release(plain_ino, p.fh), 0);
}

TEST_F(OpenReadReleaseTest, TheLastReleaseOfAHiddenFileDeletesItsObject) {
    TreeFs& z = make_fs(fs_options());
    const uint64_t ino = put_file(z, "h", "hidden data");
    FileInode* f = inode(z, ino);
    Opened a = open(z, ino), b = open(z, ino);
    ASSERT_EQ(a.r, 0);
    ASSERT_EQ(b.r, 0);
    // The file turns hidden while two handles are open. The first release takes the count from 2
    // to 1 and must send no DELETE. The second takes it to 0, sends exactly one and leaves the
    // inode stale.
    f->hidden = true;
    const size_t mark = request_mark();
    ASSERT_EQ(z.release(ino, a.fh), 0);
    EXPECT_TRUE(requests_after(mark, "DELETE").empty());
    EXPECT_FALSE(f->stale);
    ASSERT_EQ(z.release(ino, b.fh), 0);
    ASSERT_EQ(requests_after(mark, "DELETE").size(), 1u);
    EXPECT_TRUE(f->stale);
}

TEST_F(OpenReadReleaseTest, AFailedHiddenDeleteKeepsTheObjectAndTheInode) {
    TreeFs& z = make_fs(fs_options());
    const uint64_t ino = put_file(z, "h", "hidden data");
    FileInode* f = inode(z, ino);
    Opened a = open(z, ino);
    ASSERT_EQ(a.r, 0);
    f->hidden = true;
    // The store refuses the DELETE with status 403, which appears as -13 (EACCES) in the log line
    // checked below.
    ASSERT_EQ(zelsim->add_fault(
                  FaultRule("error").method("DELETE").key_prefix("h").number("status", 403).text("code", "AccessDenied")),
              200);
    // The release still returns 0, so the log line is the only sign of the failed delete. The
    // inode must not turn stale, since its object still exists.
    ASSERT_EQ(z.release(ino, a.fh), 0);
    EXPECT_FALSE(f->stale);
    EXPECT_EQ(log.count(ALOG_ERROR, "fail to delete hidden object /h, error: -13"), 1u);
    zelsim->clear_faults();
    // The object is still there under its name.
    Opened again = open(z, ino);
    ASSERT_EQ(again.r, 0);
    EXPECT_EQ(read(z, ino, again.fh, 100, 0), "hidden data");
    // Unhidden first, so that this last release does not delete the object.
    f->hidden = false;
    ASSERT_EQ(z.release(ino, again.fh), 0);
}

TEST_F(OpenReadReleaseTest, TheObjectStoreAllowsEveryAccessWithoutAsking) {
    TreeFs& z = make_fs(fs_options());
    const uint64_t ino = put_file(z, "f", "abc");
    const size_t mark = request_mark();
    for (int mask : {0, R_OK, W_OK | X_OK}) EXPECT_EQ(z.access(ino, mask, 1234, 1234), 0);
    // Even a nodeid that was never added is allowed, so the answer does not depend on finding the
    // inode.
    EXPECT_EQ(z.access(987654, R_OK, 1234, 1234), 0);
    for (PermOp op : {PERM_OP_TRUNCATE, PERM_OP_CHMOD, PERM_OP_UNLINK}) EXPECT_EQ(z.check_permission(op, inode(z, ino), 1234, 1234), 0);
    EXPECT_TRUE(requests_after(mark).empty());
}

}  // namespace
}  // namespace ZelFileSystem
