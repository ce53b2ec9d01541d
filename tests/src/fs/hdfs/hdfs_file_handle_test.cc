// The HDFS file handle over the stand-in SDK, in a child process: streams
// by access mode, positions that spare seeks, the dirty bookkeeping, FUSE
// buffer vectors over pipes and files, size changes, flock release and the
// current path of a file renamed while open.

#include "src/fs/hdfs/hdfs_file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "src/common/fuse_api.h"
#include "tests/src/fs/hdfs/hdfs_child_fs.h"

namespace ZelFileSystem {
namespace {

namespace fs = std::filesystem;
using testing::HdfsChildFs;
using testing::TreeFs;
using zelfs::testing::HdfsChildStore;
using zelfs::testing::morvasdk_live;
using zelfs::testing::run_morvasdk_child;

constexpr uint64_t kBlock = 4096;  // the write pool's block: write_buf's chunk

// The child's file system, files added to the root by hand.
class HandleChild {
public:
    HandleChild() : child_(options()) {}

    HdfsChildStore& sdk() { return child_.sdk(); }
    TreeFs& fs() { return child_.fs(); }

    // What is still out at the end: the parent expects all of it back.
    void print_live() {
        printf("live ctx %ld io %ld lock %ld pool %lu\n", morvasdk_live("ctx"), morvasdk_live("io"),
               morvasdk_live("lock"), (unsigned long)fs().write_pool()->used_blocks());
    }

    // A file in the root whose inode says `size`, with backing bytes `text`.
    FileInode* file(const std::string& name, const std::string& text = "", int64_t size = -1) {
        sdk().write_file("/" + name, text);
        auto* inode = static_cast<FileInode*>(fs().add(fs().root(), name, INODE_FILE));
        inode->size = size < 0 ? int64_t(text.size()) : size;
        return inode;
    }

    // An open handle on an inode of the root; null when open failed.
    HdfsFileHandle* open(FileInode* inode, int flags, int* result = nullptr) {
        auto* handle = new HdfsFileHandle(&fs(), "/" + inode->name, inode, flags, 0644);
        const int r = handle->open();
        if (result) *result = r;
        if (r == 0) return handle;
        handle->release();
        return nullptr;
    }

private:
    static ZelFsOptions options() {
        ZelFsOptions o = TreeFs::hdfs();
        o.upload_buffer_size = kBlock;
        return o;
    }

    HdfsChildFs child_;
};

void finish(HdfsFileHandle* handle) {
    EXPECT_EQ(handle->close(), 0);
    handle->release();
}

TEST(HdfsFileHandleTest, DISABLED_ChildWrites) {
    HandleChild child;
    HdfsChildStore& sdk = child.sdk();

    // Sequential writes never seek; a write elsewhere seeks once.
    FileInode* f = child.file("f");
    HdfsFileHandle* h = child.open(f, O_WRONLY);
    ASSERT_NE(h, nullptr);
    sdk.clear_calls();
    EXPECT_EQ(h->pwrite("abc", 3, 0), 3);
    EXPECT_EQ(f->hdfs_dirty_count, 1);
    EXPECT_TRUE(f->dirty);
    EXPECT_EQ(h->pwrite("def", 3, 3), 3);
    EXPECT_EQ(sdk.calls("mrv_write"), 2);
    EXPECT_EQ(sdk.calls("mrv_seek"), 0);
    EXPECT_EQ(h->pwrite("X", 1, 1), 1);
    EXPECT_EQ(sdk.calls("mrv_seek"), 1);
    EXPECT_EQ(f->size, 6);
    EXPECT_EQ(f->hdfs_dirty_count, 1);
    // Nothing to write touches nothing.
    sdk.clear_calls();
    EXPECT_EQ(h->pwrite("", 0, 100), 0);
    fuse_bufvec empty = FUSE_BUFVEC_INIT(0);
    EXPECT_EQ(h->write_buf(&empty, 100), 0);
    EXPECT_EQ(sdk.calls(""), 0);
    // A flush keeps the dirty state; only close ends it.
    EXPECT_EQ(h->fdatasync(), 0);
    EXPECT_EQ(sdk.calls("mrv_flush"), 1);
    EXPECT_EQ(f->hdfs_dirty_count, 1);
    f->attr_time = 12345;
    EXPECT_EQ(h->close(), 0);
    EXPECT_EQ(f->hdfs_dirty_count, 0);
    EXPECT_FALSE(f->dirty);
    EXPECT_TRUE(f->data_changed);
    EXPECT_EQ(f->attr_time, 0);
    sdk.clear_calls();
    EXPECT_EQ(h->close(), 0);  // a second close calls nothing
    EXPECT_EQ(sdk.calls(""), 0);
    h->release();
    EXPECT_EQ(sdk.read_file("/f"), "aXcdef");

    // Two writers of one file: dirty until the last one closes.
    FileInode* two = child.file("two");
    HdfsFileHandle* h1 = child.open(two, O_WRONLY);
    HdfsFileHandle* h2 = child.open(two, O_RDWR);
    EXPECT_EQ(h1->pwrite("1", 1, 0), 1);
    EXPECT_EQ(h2->pwrite("2", 1, 1), 1);
    EXPECT_EQ(two->hdfs_dirty_count, 2);
    finish(h1);
    EXPECT_EQ(two->hdfs_dirty_count, 1);
    EXPECT_TRUE(two->dirty);
    finish(h2);
    EXPECT_FALSE(two->dirty);

    // An append handle starts at the end and never seeks, whatever the offset.
    FileInode* log = child.file("log", "hello");
    HdfsFileHandle* a = child.open(log, O_WRONLY | O_APPEND);
    sdk.clear_calls();
    EXPECT_EQ(a->pwrite("!", 1, 0), 1);
    EXPECT_EQ(a->pwrite("?", 1, 3), 1);
    EXPECT_EQ(sdk.calls("mrv_seek"), 0);
    EXPECT_EQ(log->size, 7);
    finish(a);
    EXPECT_EQ(sdk.read_file("/log"), "hello!?");

    // A short write is an I/O error, and the next write seeks before writing.
    FileInode* s = child.file("short");
    h = child.open(s, O_WRONLY);
    sdk.arm("count mrv_write 1 1 -\n");
    EXPECT_EQ(h->pwrite("abc", 3, 0), -EIO);
    EXPECT_EQ(s->hdfs_dirty_count, 0);  // a failed write leaves the handle clean
    sdk.arm("");
    sdk.clear_calls();
    EXPECT_EQ(h->pwrite("abc", 3, 0), 3);
    EXPECT_EQ(sdk.calls("mrv_seek"), 1);
    finish(h);
    EXPECT_EQ(sdk.read_file("/short"), "abc");

    // Streams by access mode.
    FileInode* m = child.file("modes", "data");
    HdfsFileHandle* ro = child.open(m, O_RDONLY);
    HdfsFileHandle* wo = child.open(m, O_WRONLY);
    HdfsFileHandle* rc = child.open(m, O_RDONLY | O_CREAT);
    char buf[16];
    EXPECT_EQ(ro->pwrite("x", 1, 0), -EBADF);
    EXPECT_EQ(wo->pread(buf, 1, 0), -EBADF);
    EXPECT_EQ(rc->pwrite("D", 1, 0), 1);  // O_RDONLY|O_CREAT: a writer and a reader
    EXPECT_EQ(rc->pread(buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "Data");
    EXPECT_EQ(ro->fdatasync(), 0);
    EXPECT_EQ(ro->pin(0, 1, nullptr), -EOPNOTSUPP);
    finish(ro);
    finish(wo);
    finish(rc);

    // Failed opens leave no stream behind.
    fs::create_directory(sdk.local("/dir"));
    auto* dir = static_cast<FileInode*>(child.fs().add(child.fs().root(), "dir", INODE_FILE));
    int r = 0;
    EXPECT_EQ(child.open(dir, O_RDWR, &r), nullptr);
    EXPECT_EQ(r, -EISDIR);
    child.print_live();
}

TEST(HdfsFileHandleTest, DISABLED_ChildReads) {
    HandleChild child;
    HdfsChildStore& sdk = child.sdk();
    FileInode* f = child.file("f", "0123456789");
    HdfsFileHandle* h = child.open(f, O_RDONLY);
    char buf[32] = {};
    sdk.clear_calls();
    EXPECT_EQ(h->pread(buf, 4, 0), 4);
    EXPECT_EQ(h->pread(buf + 4, 4, 4), 4);
    EXPECT_EQ(sdk.calls("mrv_seek"), 0);
    EXPECT_EQ(h->pread(buf, 20, 6), 4);  // up to the end
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(sdk.calls("mrv_seek"), 1);
    EXPECT_EQ(h->pread(buf, 0, 2), 0);
    EXPECT_EQ(sdk.calls("mrv_seek"), 2);
    // A failed read forgets the position: the next read seeks first.
    sdk.arm("fail mrv_read 1 1007 - broken\n");
    EXPECT_EQ(h->pread(buf, 2, 2), -EIO);
    sdk.arm("");
    sdk.clear_calls();
    EXPECT_EQ(h->pread(buf, 2, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "23");
    EXPECT_EQ(sdk.calls("mrv_seek"), 1);
    finish(h);
    child.print_live();
}

// A stream that answers nothing before the file's known end is read once
// more; a second empty answer fails the read with EIO, never a short read
// that would pass for the end of the file. At the end, nothing is the end.
TEST(HdfsFileHandleTest, DISABLED_ChildEmptyReadsBeforeTheEnd) {
    HandleChild child;
    HdfsChildStore& sdk = child.sdk();
    FileInode* f = child.file("stall", "0123456789");
    HdfsFileHandle* h = child.open(f, O_RDONLY);
    struct Case {
        const char* rules;
        ssize_t result;
    } cases[] = {
        {"count mrv_read 1 0 -\n", 10},     // one empty answer: read again
        {"count mrv_read 1 -1 -\n", 10},    // a negative count with code 0 is empty too
        {"count mrv_read 3 -1 -\n", -EIO},  // two in a row
    };
    for (const Case& c : cases) {
        char buf[16] = {};
        sdk.arm(c.rules);
        EXPECT_EQ(h->pread(buf, 16, 0), c.result) << c.rules;
        if (c.result > 0) {
            EXPECT_EQ(std::string(buf, 10), "0123456789") << c.rules;
        }
        sdk.arm("");
    }
    char buf[4] = {};
    EXPECT_EQ(h->pread(buf, 4, 10), 0);
    finish(h);
    child.print_live();
}

// A vector of n buffers, zeroed.
std::unique_ptr<fuse_bufvec, decltype(&free)> bufvec(size_t n) {
    auto* v = static_cast<fuse_bufvec*>(calloc(1, sizeof(fuse_bufvec) + (n - 1) * sizeof(fuse_buf)));
    v->count = n;
    return {v, &free};
}

TEST(HdfsFileHandleTest, DISABLED_ChildWriteBuf) {
    HandleChild child;
    HdfsChildStore& sdk = child.sdk();
    FileInode* f = child.file("wb");
    HdfsFileHandle* h = child.open(f, O_WRONLY);

    // Memory, a pipe and a file read at its position: chunks of one block.
    std::string expect = "mem";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string piped(5000, 'p');
    for (size_t i = 0; i < piped.size(); ++i) piped[i] = char('a' + i % 26);
    ASSERT_EQ(write(pipe_fds[1], piped.data(), piped.size()), ssize_t(piped.size()));
    const std::string source = sdk.local("/../source");
    std::string from_file(4000, 'f');
    from_file[0] = 'F';
    {
        std::string bytes = std::string(100, '-') + from_file;
        FILE* out = fopen(source.c_str(), "w");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    const int file_fd = ::open(source.c_str(), O_RDONLY);
    auto v = bufvec(3);
    v->buf[0].mem = const_cast<char*>("mem");
    v->buf[0].size = 3;
    v->buf[1].flags = FUSE_BUF_IS_FD;
    v->buf[1].fd = pipe_fds[0];
    v->buf[1].size = piped.size();
    v->buf[2].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    v->buf[2].fd = file_fd;
    v->buf[2].pos = 100;
    v->buf[2].size = from_file.size();
    expect += piped + from_file;
    sdk.clear_calls();
    EXPECT_EQ(h->write_buf(v.get(), 0), ssize_t(expect.size()));
    EXPECT_EQ(sdk.calls("mrv_write"), 3);  // 9003 bytes in blocks of 4096
    EXPECT_EQ(f->size, int64_t(expect.size()));
    EXPECT_EQ(f->hdfs_dirty_count, 1);

    // A descriptor without the promised bytes, and one that cannot be read.
    close(pipe_fds[1]);
    v = bufvec(1);
    v->buf[0].flags = FUSE_BUF_IS_FD;
    v->buf[0].fd = pipe_fds[0];
    v->buf[0].size = 10;
    EXPECT_EQ(h->write_buf(v.get(), f->size), -EIO);
    v = bufvec(1);
    v->buf[0].flags = FUSE_BUF_IS_FD;
    v->buf[0].fd = -1;
    v->buf[0].size = 10;
    EXPECT_EQ(h->write_buf(v.get(), f->size), -EBADF);

    // A short write loses data: refused and logged.
    sdk.arm("count mrv_write 1 100 -\n");
    v = bufvec(1);
    std::string big(kBlock + 10, 'b');
    v->buf[0].mem = big.data();
    v->buf[0].size = big.size();
    EXPECT_EQ(h->write_buf(v.get(), f->size), -EIO);
    sdk.arm("");
    finish(h);
    close(pipe_fds[0]);
    close(file_fd);
    std::string written = sdk.read_file("/wb");
    EXPECT_EQ(written.substr(0, expect.size()), expect);
    child.print_live();
}

TEST(HdfsFileHandleTest, DISABLED_ChildSizesAndLocks) {
    HandleChild child;
    HdfsChildStore& sdk = child.sdk();
    FileInode* f = child.file("f", "0123456789");
    HdfsFileHandle* h = child.open(f, O_RDWR);
    sdk.clear_calls();
    EXPECT_EQ(h->ftruncate(10), 0);
    EXPECT_EQ(h->fallocate(2, 5), 0);  // inside: no call
    EXPECT_EQ(sdk.calls(""), 0);
    EXPECT_EQ(h->ftruncate(16), 0);
    EXPECT_EQ(sdk.calls("mrv_fallocate"), 1);
    EXPECT_EQ(f->size, 16);
    EXPECT_EQ(fs::file_size(sdk.local("/f")), 16u);
    EXPECT_EQ(h->fallocate(16, 4), 0);
    EXPECT_EQ(f->size, 20);

    // A shrink closes, truncates and reopens, and keeps a flock held through the handle.
    EXPECT_EQ(child.fs().call_store([&](IObjStore* s) { return s->set_lock("/f", 0, 0, F_WRLCK, getpid(), 9); }), 0);
    h->set_flock(true, 9);
    EXPECT_EQ(h->pwrite("ab", 2, 0), 2);
    EXPECT_EQ(h->ftruncate(3), 0);
    EXPECT_EQ(f->size, 3);
    EXPECT_EQ(sdk.read_file("/f"), "ab2");
    EXPECT_TRUE(h->flock_held());
    auto lock_as = [&](uint64_t owner) {
        return child.fs().call_store([&](IObjStore* s) { return s->set_lock("/f", 0, 0, F_WRLCK, getpid(), owner); });
    };
    EXPECT_EQ(lock_as(10), -EAGAIN);
    // The reopened streams work: the writer seeks to where it is asked.
    EXPECT_EQ(h->pwrite("Z", 1, 3), 1);
    char buf[8];
    EXPECT_EQ(h->pread(buf, 8, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ab2Z");
    // Close releases the lock with this process's id.
    sdk.clear_calls();
    finish(h);
    EXPECT_EQ(sdk.calls("mrv_setLock"), 1);
    EXPECT_EQ(lock_as(10), 0);

    // A file renamed while open: path calls follow its current path, and
    // the old name, given to another file, is left alone.
    FileInode* moved = child.file("moved");
    sdk.write_file("/old", "0123456789");
    moved->size = 10;
    auto* r = new HdfsFileHandle(&child.fs(), "/old", moved, O_RDWR, 0644);
    ASSERT_EQ(r->open(), 0);
    fs::rename(sdk.local("/old"), sdk.local("/moved"));
    sdk.write_file("/old", "other");
    EXPECT_EQ(r->pwrite("x", 1, 0), 1);  // takes the inode's path
    EXPECT_EQ(r->ftruncate(4), 0);
    EXPECT_EQ(sdk.read_file("/moved"), "x123");
    EXPECT_EQ(sdk.read_file("/old"), "other");
    r->set_path("/old");  // the core names it again
    EXPECT_EQ(r->fallocate(0, 6), 0);
    EXPECT_EQ(sdk.read_file("/old").size(), 6u);
    finish(r);

    // A deleted file: no path call at all, since its name may be another's.
    FileInode* gone = child.file("gone", "0123456789");
    HdfsFileHandle* g = child.open(gone, O_RDWR);
    EXPECT_EQ(g->pwrite("q", 1, 0), 1);
    g->set_flock(true, 11);
    child.fs().mark_stale(gone);
    sdk.clear_calls();
    EXPECT_EQ(g->fdatasync(), 0);
    EXPECT_EQ(g->ftruncate(2), -ESTALE);
    EXPECT_EQ(g->fallocate(0, 100), -ESTALE);
    sdk.arm("fail mrv_close 1 1007 - broken\n");
    EXPECT_EQ(g->close(), 0);  // the writer's failure is ignored for a deleted file
    EXPECT_EQ(sdk.calls("mrv_flush"), 0);
    EXPECT_EQ(sdk.calls("mrv_truncate"), 0);
    EXPECT_EQ(sdk.calls("mrv_setLock"), 0);
    EXPECT_FALSE(g->flock_held());
    g->release();

    // The same failure on a live file is the close's result.
    FileInode* live = child.file("live");
    HdfsFileHandle* l = child.open(live, O_WRONLY);
    EXPECT_EQ(l->pwrite("q", 1, 0), 1);
    sdk.arm("fail mrv_close 1 1007 - broken\n");
    EXPECT_EQ(l->close(), -EIO);
    EXPECT_EQ(live->hdfs_dirty_count, 0);
    EXPECT_EQ(l->pwrite("q", 1, 0), -EBADF);
    l->release();
    sdk.arm("");
    child.print_live();
}

TEST(HdfsFileHandleTest, WritesSpareSeeksAndKeepTheDirtyCount) {
    run_morvasdk_child("HdfsFileHandleTest.DISABLED_ChildWrites",
                       {"Failed to open HDFS WRITER: /dir, flags: 2, ret: -21", "live ctx 0 io 0 lock 0 pool 0"});
}

TEST(HdfsFileHandleTest, ReadsSeekOnlyWhenThePositionDiffers) {
    run_morvasdk_child("HdfsFileHandleTest.DISABLED_ChildReads",
                       {"Failed to read HDFS file: /f, offset: 2, count: 2, ret: -5", "live ctx 0 io 0 lock 0 pool 0"});
}

TEST(HdfsFileHandleTest, EmptyReadsBeforeTheEndAreReadAgainThenFail) {
    run_morvasdk_child("HdfsFileHandleTest.DISABLED_ChildEmptyReadsBeforeTheEnd",
                       {"HDFS file /stall gave no bytes at 0 before its end 10", "live ctx 0 io 0 lock 0 pool 0"});
}

TEST(HdfsFileHandleTest, WriteBufTakesMemoryPipesAndFilesThroughOneBlock) {
    run_morvasdk_child("HdfsFileHandleTest.DISABLED_ChildWriteBuf",
                       {"HDFS short write: copied=4096 written=100, data loss! path: /wb", "live ctx 0 io 0 lock 0 pool 0"});
}

TEST(HdfsFileHandleTest, SizeChangesLocksAndTheCurrentPath) {
    run_morvasdk_child("HdfsFileHandleTest.DISABLED_ChildSizesAndLocks", {
        "skip flush for deleted HDFS file: /gone",
        "ignore close error for deleted HDFS file: /gone, ret: -5",
        "Failed to close HDFS writer: /live, ret: -5",
        "live ctx 0 io 0 lock 0 pool 0",
    });
}

}  // namespace
}  // namespace ZelFileSystem
