// The random writer against zelsim: which chunks a write fetches, what the
// staging file holds, how a flush turns staged chunks and the stored object
// into a new object (one put, or uploaded and copied parts), and what
// failures of the store and of the staging disk leave behind.

#include "src/fs/write/zel_random_writer.h"

// Writes at arbitrary offsets through a writer that collects them in a local staging file, then
// flushes them to an emulated store as a new object. A typical test configures the file system,
// stores an object, adds an inode whose size is given by hand, opens a writer, writes, and
// flushes. A model string receives the same writes and is compared with the object at the end.
// Requests are checked by taking a mark before a step and listing what came after it, so a mark
// set too early would count the fetches of an earlier write. Writers of one inode share one
// context, which makes the order of opens and closes matter.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/store/zel_store_suite.h"
#include "tests/support/xz_crc64.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FaultRule;

// The 64-bit type carries into every size built from it: 10000 * 5 * GiB, about 5.4e13, would not
// fit in an int.
constexpr uint64_t MiB = 1 << 20;

// The writer with its shared context in view.
class PeekWriter : public ZelRandomWriter {
public:
    using ZelRandomWriter::ZelRandomWriter;
    // The pointer is shared by the inode's writers and lasts until the last one closes, so a test
    // that needs a value after that close must save it first.
    RandomWriteContext* context() const { return ctx(); }
};

// fs stays null until make() runs, and the helpers that add inodes, build writers or look into the
// dirty set go through it. A test therefore calls make() before them. The inode, the store's
// object and the model are separate things here, and the test has to keep their sizes in step.
class RandomWriterTest : public testing::ZelsimKeltanFsTest {
protected:
    // Random-write mode staging in `dir` with chunks of c bytes and parts of
    // `part` bytes; no free-space floor unless the test sets one.
    ZelFsOptions rw_options(uint64_t c = MiB, uint64_t part = 2 * MiB) {
        ZelFsOptions o;
        o.temp_dir = staging.path();
        o.random_write_chunk_size = c;
        o.upload_buffer_size = part;
        o.temp_dir_free_bytes = 0;
        // Tests compare whole request lists, so a read sent ahead of need would show up as an
        // unexpected GET.
        o.prefetch_concurrency = 0;
        // Up to eight parts may be under way together, so their order of arrival is not fixed. The
        // fault test lowers this to 1 where order matters.
        o.upload_concurrency = 8;
        return o;
    }
    void make(const ZelFsOptions& o) { fs = &make_fs(o); }
    void make() { make(rw_options()); }

    void seed(const std::string& name, const std::string& data) { put(name, data); }
    std::string object(const std::string& name) { return get(name); }
    size_t mark() const { return request_mark(); }
    std::vector<std::string> since(size_t from) const {
        auto words = request_words(from);
        // Concurrent parts arrive in varying order, so lists are compared sorted. The order is by
        // text, not by number: "COPY 10" comes before "COPY 2", and an expected list must be
        // written or sorted the same way.
        std::sort(words.begin(), words.end());
        return words;
    }

    // A file inode as a lookup of an object of `size` bytes leaves it.
    FileInode* file(const std::string& name, int64_t size = 0) {
        // Asking for INODE_FILE is what makes the downcast valid. The size is set by hand because
        // no lookup of the store happens here; pass the seeded object's length, or fetches and
        // copies will be planned for the wrong stored end.
        auto* inode = static_cast<FileInode*>(fs->add(fs->root(), name, INODE_FILE));
        inode->size = size;
        return inode;
    }
    // Builds the writer without opening it, for tests that expect the open itself to fail. The
    // path is taken from the inode's name with a leading slash, so seed("f") and file("f") meet at
    // the same object.
    std::unique_ptr<PeekWriter> writer(FileInode* inode, int flags = O_WRONLY) {
        return std::make_unique<PeekWriter>(fs, "/" + inode->name, inode, flags);
    }
    std::unique_ptr<PeekWriter> opened(FileInode* inode, int flags = O_WRONLY) {
        auto w = writer(inode, flags);
        // ASSERT_EQ cannot be used in a function that returns a value. A failed open is recorded
        // here, but the caller still gets the writer and runs on.
        EXPECT_EQ(w->open(), 0);
        return w;
    }
    // One pwrite with the file's path at hand.
    ssize_t write(PeekWriter* w, const std::string& data, uint64_t offset) {
        // The first write to a clean file is refused without a path, while a dirty file needs
        // none. Passing it each time makes the helper work in both states. The local string keeps
        // the pointer valid for the whole call.
        const std::string path = w->path();
        return w->pwrite(data.size(), int64_t(offset), data.data(), nullptr, &path);
    }
    bool in_dirty_set(uint64_t nodeid) {
        // The set belongs to the file system, not to one writer, and is guarded by this mutex, so
        // the lookup holds it.
        std::lock_guard lock(fs->dirty_inodes_mutex_);
        return fs->dirty_inodes_.count(nodeid) != 0;
    }
    // The staging file's bytes.
    std::string staged(PeekWriter* w) {
        // The length is the staging file's logical size, holes included, and holes read as zeros.
        // Chunk k lies at k * chunk size, so offsets in the returned string are file offsets.
        // pread leaves the descriptor's own position alone.
        const int fd = w->context()->staging_fd;
        struct stat st;
        EXPECT_EQ(::fstat(fd, &st), 0);
        std::string out(size_t(st.st_size), '\0');
        EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
        return out;
    }

    // Its path becomes temp_dir in rw_options(). Tests that need another place for staging
    // overwrite that option before calling make().
    TempDir staging;
    TreeFs* fs = nullptr;
};

// The writer is not opened: the point is the type the factory picks once temp_dir is set.
// dynamic_cast gives null for any other writer class.
TEST_F(RandomWriterTest, TheFactoryBuildsTheRandomWriterWhenStagingIsSet) {
    make();
    auto w = create_zel_writer(fs, "/f", file("f"), O_WRONLY, false);
    EXPECT_NE(dynamic_cast<ZelRandomWriter*>(w.get()), nullptr);
}

// The part size stays at the base while 10,000 parts suffice; otherwise it is size / 10,000
// rounded up, then rounded up to a whole chunk. For 10000 * 8 MiB + 1 bytes the quotient rounds up
// to 8 MiB + 1 byte, and the 2 MiB step makes that 10 MiB. At 10000 * 5 GiB + 1 the same rounding
// passes 5 GiB, and the answer is 0, meaning that no part size fits.
TEST(RandomWritePartSize, GrowsInChunkStepsBeyondTenThousandParts) {
    const uint64_t GiB = 1024 * MiB, C = 2 * MiB, B = 8 * MiB;
    struct Case {
        uint64_t size, base, chunk, want;
    } cases[] = {
        {100 * MiB, B, C, B},
        {10000 * B, B, C, B},                   // exactly 10,000 base parts
        {100000 * MiB, B, C, 10 * MiB},         // 12,500 base parts: ceil(S/10,000) rounded to 2 MiB
        {10000 * B + 1, B, C, 10 * MiB},        // one byte more than 10,000 parts
        {1, 5 * GiB, C, 5 * GiB},               // the largest base part
        {1, 5 * GiB + C, C, 0},                 // a base part above 5 GiB
        {10000 * 5 * GiB, B, C, 5 * GiB},       // the largest file
        {10000 * 5 * GiB + 1, B, C, 0},         // and one byte more
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calc_random_write_part_size(c.size, c.base, c.chunk), c.want) << c.size << " " << c.base;
    }
}

// The result is either the full count or a negative errno, so callers need not handle a partial
// count. Offset 7 and a length of 3 MiB + 5 keep both ends off round boundaries.
TEST(RandomWritePwriteFd, WritesEverythingOrSaysWhy) {
    TempDir dir;
    const int fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string data = byte_pattern(3 * MiB + 5);
    EXPECT_EQ(pwrite_fd(fd, data.data(), data.size(), 7), ssize_t(data.size()));
    EXPECT_EQ(pwrite_fd(fd, data.data(), 0, 0), 0);
    std::string back(data.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 7), ssize_t(back.size()));
    EXPECT_TRUE(back == data);
    ::close(fd);
    // The descriptor was just closed and nothing has been opened since, so its number refers to no
    // file.
    EXPECT_EQ(pwrite_fd(fd, data.data(), 1, 0), -EBADF);
    // A descriptor open for reading alone also gives EBADF on a write, so both failures share one
    // errno.
    const int ro = ::open((dir / "f").c_str(), O_RDONLY);
    EXPECT_EQ(pwrite_fd(ro, data.data(), 1, 0), -EBADF);
    ::close(ro);
}

// The staging file is private, nameless from the start and not inherited by
// children; the context lives from the first open to the last close.
TEST_F(RandomWriterTest, StagingFileIsUnlinkedPrivateAndSharedByTheInodesWriters) {
    make();
    FileInode* inode = file("s", 0);
    auto first = opened(inode);
    RandomWriteContext* c = first->context();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(inode->rw_ctx, c);
    EXPECT_EQ(c->writer_count, 1);
    EXPECT_EQ(c->chunk_size, MiB);
    EXPECT_EQ(c->upload_path, "/s");
    struct stat st;
    ASSERT_EQ(::fstat(c->staging_fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link count of 0 means the name is gone while the open descriptor still keeps the file's
    // data alive.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(::fcntl(c->staging_fd, F_GETFD) & FD_CLOEXEC);
    // readlink adds no terminator. The zeroed array and the length of one less than its size keep
    // the result a valid C string.
    char link[256] = {};
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(c->staging_fd)).c_str(), link, sizeof(link) - 1), 0);
    // rfind with position 0 is a starts-with test. The rest of the name varies, and Linux adds "
    // (deleted)" to the link of an unlinked file, so the whole text cannot be compared.
    EXPECT_EQ(std::string(link).rfind(staging.path() + "/.zelfs2_rw_" + std::to_string(inode->nodeid) + "_", 0), 0u)
        << link;
    // rmdir succeeds on an empty directory alone, which makes it the check that no staging name
    // remains. The directory is made again so that the fixture's path exists for what follows.
    EXPECT_EQ(::rmdir(staging.path().c_str()), 0) << "nothing is left in the staging directory";
    ASSERT_EQ(::mkdir(staging.path().c_str(), 0700), 0);

    // A second open joins the existing context and raises its count from 1 to 2. The first close
    // lowers the count and leaves the staging file in place for the writer still open.
    auto second = opened(inode);
    EXPECT_EQ(second->context(), c);
    EXPECT_EQ(c->writer_count, 2);
    first->close();
    EXPECT_EQ(inode->rw_ctx, c);
    EXPECT_EQ(c->writer_count, 1);
    // Saved now because the context must not be read after the last close. The check below relies
    // on nothing reusing the number in between.
    const int fd = c->staging_fd;
    second->close();
    EXPECT_EQ(inode->rw_ctx, nullptr);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the staging descriptor is closed";
}

// The errno of the failed mkstemp comes back from open(), and the inode is left without a context.
// writer() is used instead of opened() because the latter expects success.
TEST_F(RandomWriterTest, StagingDirectoryThatCannotHoldFilesFailsTheOpen) {
    ZelFsOptions o = rw_options();
    o.temp_dir = staging / "missing";
    make(o);
    FileInode* inode = file("m", 0);
    auto w = writer(inode);
    EXPECT_EQ(w->open(), -ENOENT);
    EXPECT_EQ(inode->rw_ctx, nullptr);
    EXPECT_TRUE(logged("mkstemp failed for staging file: " + staging.path() + "/missing/.zelfs2_rw_"));
}

// Which chunks a write fetches first (C = 1 MiB over an object of 4.5 MiB),
// and that the flushed object is the object with every write laid over it.
TEST_F(RandomWriterTest, WritesFetchOnlyPartlyWrittenChunksThatHoldStoredBytes) {
    make();
    // The stored object ends at byte 4718592, in the middle of chunk 4. A fetch of that chunk is
    // therefore cut to 4194304-4718591 instead of running to the chunk's end.
    const uint64_t C = MiB, R = 4 * C + C / 2;
    const std::string old = byte_pattern(R, 1);
    seed("fetch", old);
    FileInode* inode = file("fetch", int64_t(R));
    auto w = opened(inode);
    std::string model = old;
    struct Case {
        const char* name;
        uint64_t offset, size;
        std::vector<std::string> fetched;
    } cases[] = {
        {"a whole chunk", C, C, {}},
        {"one byte inside a clean chunk", 2 * C + C / 2, 1, {"GET 2097152-3145727"}},
        {"one byte more in that chunk, now staged", 2 * C + 7, 1, {}},
        {"a chunk straddling the stored end", 4 * C + C / 2 + 100, 10, {"GET 4194304-4718591"}},
        {"a chunk wholly beyond the stored end", 6 * C + 5, 3, {}},
        {"across two clean chunks", C - 10, 20, {"GET 0-1048575"}},  // chunk 1 is staged already
        {"from a clean chunk into the next, beyond the end", 3 * C + 100, 2 * C, {"GET 3145728-4194303"}},
    };
    int n = 0;
    // The cases share one writer and build on each other, so their order matters. The last one
    // covers chunks 3 to 5: chunk 3 is clean and partly written, so it is fetched; chunk 4 was
    // staged by the fourth case; chunk 5 lies past the stored end and has nothing to fetch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = byte_pattern(c.size, 10 + n++);
        const size_t from = mark();
        ASSERT_EQ(write(w.get(), data, c.offset), ssize_t(c.size));
        EXPECT_EQ(since(from), c.fetched);
        overlay(model, data, c.offset);
        EXPECT_EQ(inode->size, int64_t(model.size()));
        // Visits each chunk the write touches. For offset C - 10 and size 20 these are chunks 0
        // and 1, and the loop stops at 2 because 2 * C is not below C + 10.
        for (uint64_t k = c.offset / C; k * C < c.offset + c.size; ++k) EXPECT_TRUE(w->context()->is_staged(k)) << k;
    }
    // A staged chunk is wholly current in the staging file.
    const std::string bytes = staged(w.get());
    // Chunk 2 received two single bytes, at C / 2 and at 7. The rest of it must have come from the
    // fetch, so comparing the whole chunk checks that the fetch did not cover the written bytes.
    EXPECT_TRUE(bytes.substr(2 * C, C) == model.substr(2 * C, C));
    EXPECT_TRUE(in_dirty_set(inode->nodeid));
    EXPECT_GT(fs->staging_disk_usage_.load(), 0);
    ASSERT_EQ(w->flush(), 0);
    EXPECT_TRUE(object("fetch") == model);
    EXPECT_FALSE(inode->dirty);
    EXPECT_FALSE(in_dirty_set(inode->nodeid));
    w->close();
    // Both counters belong to the file system and are shared by its files. Anything left in them
    // after the last close would keep counting against staging space that is no longer used.
    EXPECT_EQ(fs->staging_disk_usage_.load(), 0);
    EXPECT_EQ(fs->randwrite_reserved_bytes_.load(), 0);
}

TEST_F(RandomWriterTest, FirstWriteNeedsThePathAndTheSizeLimitHoldsToTheByte) {
    ZelFsOptions o = rw_options();
    o.random_write_max_file_size = 3 * MiB;
    make(o);
    FileInode* inode = file("p", 0);
    auto w = opened(inode);
    char byte = 'x';
    // A clean file refuses the write before changing anything: the inode stays clean and its size
    // stays 0, so the caller can look up the path and call again.
    EXPECT_EQ(w->pwrite(1, 0, &byte, nullptr, nullptr), kWriterNeedsPath);
    EXPECT_FALSE(inode->dirty);
    EXPECT_EQ(inode->size, 0);
    const std::string moved = "/moved";
    // The path given with the first write wins over the one the writer was built with. The flush
    // below therefore creates "moved", although the writer's own path, as the later log line
    // shows, is still /p.
    EXPECT_EQ(w->pwrite(1, 0, &byte, nullptr, &moved), 1);
    EXPECT_EQ(w->context()->upload_path, "/moved");
    EXPECT_TRUE(logged("file: nodeid: " + std::to_string(inode->nodeid) + " reset upload_path from /p to /moved"));
    // Dirty now: later writes need no path.
    EXPECT_EQ(w->pwrite(1, 1, &byte, nullptr, nullptr), 1);

    const std::string tail = byte_pattern(10);
    // The limit is 3145728. Ten bytes from 3145718 end exactly there; from 3145719 they would end
    // one byte past it and are refused.
    EXPECT_EQ(write(w.get(), tail, 3 * MiB - 10), 10) << "ends exactly at the limit";
    EXPECT_EQ(write(w.get(), tail, 3 * MiB - 9), -EFBIG);
    EXPECT_EQ(w->pwrite(1, int64_t(3 * MiB), &byte, nullptr, nullptr), -EFBIG);
    // Offset plus count does not fit in a signed 64-bit integer here. The sum must be refused as
    // too large, not wrap round to a small or negative end.
    EXPECT_EQ(w->pwrite(2, INT64_MAX, &byte, nullptr, nullptr), -EFBIG);
    EXPECT_EQ(inode->size, int64_t(3 * MiB));
    EXPECT_TRUE(logged("pwrite exceeds max file size 3145728: file: /p nodeid " + std::to_string(inode->nodeid) +
                       ", offset 3145719, count 10"));
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(object("moved").size(), 3 * MiB);
    w->close();
}

TEST_F(RandomWriterTest, AppendModeWritesAtTheEnd) {
    make();
    seed("a", "0123456789");
    FileInode* inode = file("a", 10);
    auto w = opened(inode, O_WRONLY | O_APPEND);
    // The offset of 0 is replaced by the file size, 10, so the three bytes land behind the stored
    // ten instead of over them.
    EXPECT_EQ(write(w.get(), "xyz", 0), 3);
    EXPECT_TRUE(logged("O_APPEND offsets to EOF, file: /a, nodeid: " + std::to_string(inode->nodeid) +
                       ", offset 0 -> 10"));
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(object("a"), "0123456789xyz");
    w->close();
}

// Opening with O_TRUNC or O_CREAT makes the file dirty at once; the flush
// uploads an empty or unchanged object accordingly.
TEST_F(RandomWriterTest, TruncatingAndCreatingOpensUploadAtTheFlush) {
    make();
    const std::string old = byte_pattern(3 * MiB, 2);
    seed("t", old);
    seed("c", old);
    FileInode* t = file("t", int64_t(old.size()));
    FileInode* c = file("c", int64_t(old.size()));
    // A made-up value, set so that the check after the truncating open can see it being cleared.
    t->etag = "\"old\"";
    auto keep = opened(t);
    ASSERT_EQ(write(keep.get(), "abc", MiB + 5), 3);
    EXPECT_TRUE(keep->context()->is_staged(1));
    // The second open acts on the shared context, so the chunk staged through the first writer
    // goes too. With remote_size at 0, no later write can fetch bytes of the old object.
    auto trunc = opened(t, O_WRONLY | O_TRUNC);
    EXPECT_EQ(t->size, 0);
    EXPECT_EQ(t->etag, "");
    EXPECT_EQ(trunc->context()->remote_size, 0u);
    EXPECT_TRUE(trunc->context()->staged_chunks.empty()) << "emptied for both writers";
    EXPECT_EQ(staged(keep.get()), "");
    size_t from = mark();
    // Dirtiness belongs to the inode, so the writer that did not truncate can flush the
    // truncation. The empty file still needs a request, since the stored object has to be
    // replaced.
    ASSERT_EQ(keep->flush(), 0);
    EXPECT_EQ(since(from), std::vector<std::string>{"PUT 0"});
    EXPECT_EQ(object("t"), "");

    // No byte is written, yet the file is dirty. With parts of 2 MiB the unchanged 3 MiB object
    // becomes two copied parts, of 2 MiB and 1 MiB, and no data is downloaded or uploaded.
    auto create = opened(c, O_WRONLY | O_CREAT);
    EXPECT_TRUE(c->dirty);
    from = mark();
    ASSERT_EQ(create->flush(), 0);
    EXPECT_EQ(since(from), (std::vector<std::string>{"COMPLETE", "COPY 1", "COPY 2", "INIT"}));
    EXPECT_TRUE(object("c") == old);
    // Clean now: a second flush sends nothing.
    from = mark();
    ASSERT_EQ(create->flush(), 0);
    EXPECT_EQ(since(from), std::vector<std::string>{});
    for (auto* w : {keep.get(), trunc.get(), create.get()}) w->close();
}

TEST_F(RandomWriterTest, TruncateKeepsTheChunkOfTheNewEndAndZeroFillsGrowth) {
    make();
    const uint64_t C = MiB;
    const std::string old = byte_pattern(4 * C, 3);
    seed("z", old);
    FileInode* inode = file("z", int64_t(old.size()));
    auto w = opened(inode);
    ASSERT_EQ(write(w.get(), std::string(C, 'a'), C), ssize_t(C));
    ASSERT_EQ(write(w.get(), std::string(C, 'b'), 2 * C), ssize_t(C));
    // The new end lies inside chunk 1, which stays staged because its first half is still file
    // data; chunk 2 is dropped. remote_size falls from 4 MiB to 1.5 MiB, so stored bytes behind
    // the cut no longer count as content.
    ASSERT_EQ(w->truncate(C + C / 2), 0);
    EXPECT_EQ(w->context()->staged_chunks, (std::unordered_set<uint64_t>{1}));
    EXPECT_EQ(w->context()->remote_size, C + C / 2);
    EXPECT_EQ(inode->size, int64_t(C + C / 2));
    // Growing back must not bring old bytes into view. From 1.5 MiB to 3 MiB the file reads as
    // zeros, neither the 'a' and 'b' bytes staged before nor the stored object's.
    ASSERT_EQ(w->truncate(3 * C), 0) << "grows with holes";
    ASSERT_EQ(w->flush(), 0);
    std::string want = old.substr(0, C) + std::string(C / 2, 'a');
    want.resize(3 * C, '\0');
    EXPECT_TRUE(object("z") == want);

    ASSERT_EQ(w->truncate(0), 0);
    EXPECT_TRUE(w->context()->staged_chunks.empty());
    EXPECT_EQ(w->context()->remote_size, 0u);
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(object("z"), "");
    w->close();
}

// Size changes through the file system: the size limit, a clean file
// flushed at once, a file with open dirty writers left to them.
TEST_F(RandomWriterTest, SetattrSizeGoesThroughATemporaryWriter) {
    ZelFsOptions o = rw_options();
    o.random_write_max_file_size = 4 * MiB;
    make(o);
    seed("one", "1");
    FileInode* inode = file("one", 1);
    const std::string path = "/one";
    // The limit is checked against the requested size: 4 MiB would be allowed, one byte more is
    // not.
    EXPECT_EQ(fs->random_write_truncate(inode, path, 4 * MiB + 1), -EFBIG);
    size_t from = mark();
    ASSERT_EQ(fs->random_write_truncate(inode, path, 3 * MiB), 0);
    // The one stored byte is fetched because part 1 joins it to zeros. Part 2, the third MiB, lies
    // wholly past the stored end and is uploaded as zeros.
    EXPECT_EQ(since(from), (std::vector<std::string>{"COMPLETE", "GET 0-0", "INIT", "PART 1", "PART 2"}));
    std::string want = "1";
    want.resize(3 * MiB, '\0');
    EXPECT_TRUE(object("one") == want) << "grown bytes read as zeros";
    EXPECT_EQ(inode->rw_ctx, nullptr);
    EXPECT_FALSE(inode->dirty);

    auto w = opened(inode);
    ASSERT_EQ(write(w.get(), "2", 0), 1);
    // Marked after the write, whose own chunk fetch would otherwise appear in the list.
    from = mark();
    ASSERT_EQ(fs->random_write_truncate(inode, path, 2), 0);
    EXPECT_EQ(since(from), std::vector<std::string>{}) << "the open writer uploads it";
    EXPECT_EQ(inode->size, 2);
    // The temporary writer joined the open writer's context and has left it again, so the count is
    // back to 1.
    EXPECT_EQ(w->context()->writer_count, 1);
    ASSERT_EQ(w->flush(), 0);
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // zero byte.
    EXPECT_EQ(object("one"), std::string("2\0", 2));
    w->close();
}

TEST_F(RandomWriterTest, LastCloseOfADirtyFileDropsItsChanges) {
    make();
    seed("lost", "0123456789");
    FileInode* inode = file("lost", 10);
    auto w = opened(inode);
    ASSERT_EQ(write(w.get(), std::string(3 * MiB, 'x'), 5), ssize_t(3 * MiB));
    // The write made the file 3 MiB + 5 bytes long, more than one 2 MiB part, so the refused PUT
    // is a part upload. The flush fails and the file stays dirty.
    fail_next("PUT", "lost", 403, "AccessDenied");
    EXPECT_LT(w->flush(), 0);
    EXPECT_TRUE(inode->dirty);
    w->close();
    EXPECT_TRUE(logged("last writer closing with unflushed data, data lost: nodeid " + std::to_string(inode->nodeid)));
    // The size falls back from 3145733 to the stored object's 10, so the inode again describes
    // what the store holds.
    EXPECT_EQ(inode->size, 10);
    EXPECT_FALSE(inode->dirty);
    EXPECT_FALSE(in_dirty_set(inode->nodeid));
    EXPECT_EQ(inode->rw_ctx, nullptr);
    EXPECT_EQ(object("lost"), "0123456789");
    EXPECT_EQ(fs->staging_disk_usage_.load(), 0);
}

// The file's shape decides the upload (C = 1 MiB, P = 2 MiB).
TEST_F(RandomWriterTest, FileShapesGiveTheirRequests) {
    make();
    const uint64_t P = 2 * MiB;
    struct Case {
        const char* name;
        int64_t existing;  // -1: no object
        uint64_t offset, size;
        std::vector<std::string> want;
    } cases[] = {
        {"exactly one part size", -1, 0, P, {"PUT 2097152"}},
        {"one byte more", -1, 0, P + 1, {"COMPLETE", "INIT", "PART 1", "PART 2"}},
        // The part beyond the stored end is uploaded, its unwritten bytes zeros.
        {"an object grown past its end", int64_t(2 * P), 2 * P + 10, 5, {"COMPLETE", "COPY 1", "COPY 2", "INIT", "PART 3"}},
        // The write fetched the chunk already.
        {"one byte of a small object", 1000, 10, 1, {"PUT 1000"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Whole-part boundaries decide the shape: 2 MiB fits one PUT, one byte more needs a second
        // part. In the grown object, part 3 holds 15 bytes, ten zeros and the five written.
        SCOPED_TRACE(c.name);
        const std::string name = "shape" + std::to_string(n++);
        std::string model = c.existing >= 0 ? byte_pattern(uint64_t(c.existing), n) : "";
        if (c.existing >= 0) seed(name, model);
        // The -1 that marks a missing object must not become the inode's size, so it is raised to
        // 0.
        FileInode* inode = file(name, std::max<int64_t>(c.existing, 0));
        auto w = opened(inode, c.existing >= 0 ? O_WRONLY : O_WRONLY | O_CREAT);
        const std::string data = byte_pattern(c.size, 20 + n);
        ASSERT_EQ(write(w.get(), data, c.offset), ssize_t(c.size));
        overlay(model, data, c.offset);
        const size_t from = mark();
        ASSERT_EQ(w->flush(), 0);
        auto want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(since(from), want);
        EXPECT_TRUE(object(name) == model);
        w->close();
    }
}

// A 100 MiB object of which only byte 0 was rewritten (C = 2 MiB, P = 8 MiB):
// part 1 goes up after its clean chunks were refilled, parts 2 to 13 are
// copied in the service, and the staging file is empty afterwards.
TEST_F(RandomWriterTest, RewritingOneByteOfALargeObjectCopiesTheUntouchedParts) {
    make(rw_options(2 * MiB, 8 * MiB));
    const uint64_t S = 100 * MiB;
    std::string model = byte_pattern(S, 5);
    seed("big", model);
    FileInode* inode = file("big", int64_t(S));
    auto w = opened(inode);
    size_t from = mark();
    ASSERT_EQ(write(w.get(), "Z", 0), 1);
    model[0] = 'Z';
    // Byte 0 lies in chunk 0, and that chunk alone is fetched by the write. Chunks 1 to 3 of the
    // same 8 MiB part are left to the flush.
    EXPECT_EQ(since(from), std::vector<std::string>{"GET 0-2097151"});
    from = mark();
    ASSERT_EQ(w->flush(), 0);
    std::vector<std::string> want = {"INIT", "PART 1", "GET 2097152-4194303", "GET 4194304-6291455",
                                     "GET 6291456-8388607", "COMPLETE"};
    // 100 MiB in 8 MiB parts makes 13. Part 1 holds the changed byte; the other twelve are copied.
    for (int part = 2; part <= 13; ++part) want.push_back("COPY " + std::to_string(part));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(since(from), want);
    for (const auto& r : requests_after(from, "PUT")) {
        // The number must be followed by & or end the key, so that a longer part number starting
        // with 13 does not match. Part 13 starts at 12 * 8 MiB = 100663296.
        if (r.key.find("partNumber=13&") == std::string::npos && !r.key.ends_with("partNumber=13")) continue;
        const std::string* range = r.header("x-zel-copy-source-range");
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(*range, "bytes=100663296-104857599") << "part 13 is the last 4 MiB";
    }
    EXPECT_TRUE(object("big") == model);
    struct stat st;
    ASSERT_EQ(::fstat(w->context()->staging_fd, &st), 0);
    // The flush empties the staging file and sets its counters back while the writer stays open.
    // Later writes must therefore fetch from the object just made.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(w->context()->staged_bytes, 0);
    EXPECT_EQ(fs->staging_disk_usage_.load(), 0);
    EXPECT_EQ(w->context()->remote_size, S);
    EXPECT_FALSE(inode->etag.empty());

    // The next write into the middle fetches its chunk from the new object.
    from = mark();
    ASSERT_EQ(write(w.get(), "Y", 50 * MiB + 3), 1);
    EXPECT_EQ(since(from), std::vector<std::string>{"GET 52428800-54525951"});
    model[50 * MiB + 3] = 'Y';
    // Chunk 25 sits at its own offset, 50 MiB, so the staging file is 52 MiB long although it
    // holds just 2 MiB of fetched data.
    EXPECT_TRUE(staged(w.get()).substr(50 * MiB) == model.substr(50 * MiB, 2 * MiB));
    w->close();
}

// The CRC-64 the service keeps for a flushed object is the check value xz
// computes for the same bytes, and the flush only succeeds when the parts'
// combined CRC matched it.
TEST_F(RandomWriterTest, FlushedObjectCrcMatchesXz) {
    make();
    std::string model = byte_pattern(5 * MiB + 300, 6);
    seed("x", model);
    FileInode* inode = file("x", int64_t(model.size()));
    auto w = opened(inode);
    const std::string data = byte_pattern(1000, 7);
    ASSERT_EQ(write(w.get(), data, 2 * MiB + 100), 1000);
    overlay(model, data, 2 * MiB + 100);
    // Leaves a gap of zeros from 5 MiB + 300 to 6 MiB. The combined CRC now spans an untouched
    // part 1, a part 2 with changed bytes, a part 3 where stored bytes meet zeros, and a part 4 of
    // 1,000 bytes.
    ASSERT_EQ(write(w.get(), data, 6 * MiB), 1000);
    overlay(model, data, 6 * MiB);
    ASSERT_EQ(w->flush(), 0);
    ASSERT_TRUE(object("x") == model);
    IObjStore::ObjectHeaderMeta meta;
    ASSERT_EQ(fs->call_store([&](IObjStore* store) { return store->head_object("/x", meta); }), 0);

    EXPECT_TRUE(zelfs::testing::xz_agrees_on_crc64(model, meta.crc64));
    w->close();
}

// Store faults during a multipart flush, one part at a time (upload
// concurrency 1) over a 6 MiB object (C = 1 MiB, P = 2 MiB).
TEST_F(RandomWriterTest, MultipartFaultsLeaveTheFileDirtyOrSkipTheCrcCheck) {
    ZelFsOptions o = rw_options();
    // One part at a time makes the fault hit a known part, and lets a test check that nothing
    // starts after a failure.
    o.upload_concurrency = 1;
    make(o);
    const std::string old = byte_pattern(6 * MiB, 8);

    {
        SCOPED_TRACE("a copied part without its CRC");
        seed("nocrc", old);
        FileInode* inode = file("nocrc", int64_t(old.size()));
        auto w = opened(inode);
        ASSERT_EQ(write(w.get(), "Q", 5 * MiB), 1);
        // The changed byte is in part 3, so the first PUT is the copy of part 1, and the single
        // fault falls on it. One missing CRC leaves no combined value to compare, and the flush
        // still succeeds.
        ASSERT_EQ(zelsim->add_fault(FaultRule("drop_header")
                                        .text("header", "x-zel-hash-crc64ecma")
                                        .method("PUT")
                                        .key_prefix("nocrc")
                                        .count(1)),
                  200);
        ASSERT_EQ(w->flush(), 0);
        EXPECT_TRUE(logged("copy part missing crc64 header, nodeid " + std::to_string(inode->nodeid) + ", part 1"));
        std::string want = old;
        want[5 * MiB] = 'Q';
        EXPECT_TRUE(object("nocrc") == want);
        w->close();
    }
    {
        SCOPED_TRACE("a failed part upload");
        seed("fail", old);
        FileInode* inode = file("fail", int64_t(old.size()));
        auto w = opened(inode);
        ASSERT_EQ(write(w.get(), "Q", 0), 1);
        // The write has already fetched chunk 0, so the first PUT from here on is the upload of
        // part 1.
        fail_next("PUT", "fail", 403, "AccessDenied");
        size_t from = mark();
        EXPECT_EQ(w->flush(), -EACCES);
        EXPECT_EQ(since(from), (std::vector<std::string>{"ABORT", "GET 1048576-2097151", "INIT", "PART 1"}))
            << "no part starts after the failure";
        EXPECT_TRUE(inode->dirty);
        EXPECT_TRUE(w->context()->is_staged(0));
        EXPECT_EQ(w->context()->remote_size, old.size());
        EXPECT_TRUE(object("fail") == old);
        from = mark();
        ASSERT_EQ(w->flush(), 0) << "the next flush starts over";
        // Chunk 1 is fetched a second time: a chunk refilled for a failed flush does not count as
        // staged afterwards. Chunk 0 is still staged and needs no fetch.
        EXPECT_EQ(since(from), (std::vector<std::string>{"COMPLETE", "COPY 2", "COPY 3", "GET 1048576-2097151",
                                                          "INIT", "PART 1"}));
        std::string want = old;
        want[0] = 'Q';
        EXPECT_TRUE(object("fail") == want);
        w->close();
    }
    // A completion answered with another CRC-64: only the answer is wrong,
    // or the object's HEAD names another CRC-64 too. The CRC-64 expected
    // rests on the copied parts' answers, so that proves nothing: the
    // object stays and the flush fails.
    for (const bool other_bytes : {false, true}) {
        SCOPED_TRACE(other_bytes ? "a completion whose object names another CRC-64" : "a completion's answer alone");
        const std::string name = other_bytes ? "badcrc" : "answer";
        seed(name, old);
        FileInode* inode = file(name, int64_t(old.size()));
        auto w = opened(inode);
        ASSERT_EQ(write(w.get(), "Q", 3 * MiB), 1);
        // Both POSTs of the upload: its start carries no CRC to spoil.
        ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("POST").key_prefix(name).count(2)), 200);
        if (other_bytes) {
            ASSERT_EQ(zelsim->add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix(name)), 200);
        }
        size_t from = mark();
        if (!other_bytes) {
            // The completion's answer disagrees with the expected CRC-64, but the object's HEAD
            // agrees with it, and that is enough for the flush to succeed.
            EXPECT_EQ(w->flush(), 0) << "the object holds the bytes sent";
            EXPECT_FALSE(inode->dirty);
            std::string want = old;
            want[3 * MiB] = 'Q';
            EXPECT_TRUE(object(name) == want);
            w->close();
            continue;
        }
        EXPECT_EQ(w->flush(), -EIO);
        const auto words = since(from);
        EXPECT_EQ(std::count(words.begin(), words.end(), "ABORT"), 0) << "the completion consumed the upload";
        EXPECT_TRUE(logged("complete failed, nodeid " + std::to_string(inode->nodeid) + ", r -5"));
        // The object already holds the new bytes, as the comparison below shows, but the flush
        // could not confirm them. The file stays dirty and a later flush would send them again.
        EXPECT_TRUE(inode->dirty);
        EXPECT_TRUE(logged("failed its crc64 check and is kept"));
        std::string want = old;
        want[3 * MiB] = 'Q';
        EXPECT_TRUE(object(name) == want);
        w->close();
    }
}

TEST_F(RandomWriterTest, FlushOfAnUnlinkedFileUploadsNothing) {
    make();
    FileInode* inode = file("gone", 0);
    auto w = opened(inode, O_WRONLY | O_CREAT);
    ASSERT_EQ(write(w.get(), "abc", 0), 3);
    // Stands in for an unlink while the file is open. The flush must return 0 and clear the dirty
    // state without a request; an upload would bring the removed name back.
    inode->stale = true;
    const size_t from = mark();
    EXPECT_EQ(w->flush(), 0);
    EXPECT_EQ(since(from), std::vector<std::string>{});
    EXPECT_TRUE(logged("aborting flush for unlinked file: nodeid " + std::to_string(inode->nodeid)));
    EXPECT_FALSE(inode->dirty);
    EXPECT_FALSE(in_dirty_set(inode->nodeid));
    EXPECT_FALSE(exists("gone"));
    w->close();
}

// Writes from FUSE buffer vectors whose entries are descriptors: a pipe read
// in order, a file read at its position, and a pipe that runs dry.
TEST_F(RandomWriterTest, BufferVectorsWithDescriptors) {
    make();
    TempDir dir;
    const std::string data = byte_pattern(MiB + MiB / 2 + 7, 9);  // more than one copy piece
    {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before it is opened for reading. The four bytes of "skip" are why the vector's
        // position is 4.
        std::ofstream(dir / "src", std::ios::binary) << "skip" << data;
    }
    const int file_fd = ::open((dir / "src").c_str(), O_RDONLY);
    ASSERT_GE(file_fd, 0);
    struct Case {
        const char* name;
        bool from_file;
        size_t delivered;  // bytes the pipe holds
        ssize_t want;
    } cases[] = {
        {"a pipe", false, 60000, 60000},
        {"a file at a position", true, 0, ssize_t(data.size())},
        {"a pipe that delivers less", false, 500, -EIO},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "vec" + std::to_string(n++);
        FileInode* inode = file(name, 0);
        auto w = opened(inode);
        const size_t size = c.from_file ? data.size() : 60000;
        fuse_bufvec vec = FUSE_BUFVEC_INIT(size);
        int fds[2] = {-1, -1};
        if (c.from_file) {
            vec.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            vec.buf[0].fd = file_fd;
            vec.buf[0].pos = 4;
        } else {
            ASSERT_EQ(::pipe(fds), 0);
            // Nobody reads the pipe yet, so the data must fit its buffer; 60,000 bytes stay under
            // the usual 65,536 on Linux. Once the write end is closed, the short case meets the
            // end of the pipe after 500 bytes instead of blocking.
            ASSERT_EQ(::write(fds[1], data.data(), c.delivered), ssize_t(c.delivered));
            ::close(fds[1]);
            vec.buf[0].flags = FUSE_BUF_IS_FD;
            vec.buf[0].fd = fds[0];
        }
        const std::string path = "/" + name;
        // The data pointer is null, so the bytes have to come from the vector. A vector that ends
        // before the promised count fails the write with -EIO and does not shorten it.
        EXPECT_EQ(w->pwrite(size, 0, nullptr, &vec, &path), c.want);
        if (fds[0] >= 0) ::close(fds[0]);
        if (c.want < 0) {
            EXPECT_FALSE(inode->dirty) << "a failed first write leaves the file clean";
            EXPECT_FALSE(in_dirty_set(inode->nodeid));
            EXPECT_TRUE(w->context()->staged_chunks.empty());
            EXPECT_TRUE(logged("pwrite staging failed: /" + name));
        } else {
            ASSERT_EQ(w->flush(), 0);
            EXPECT_TRUE(object(name) == data.substr(0, size_t(c.want)));
        }
        w->close();
    }
    ::close(file_fd);
}

// A staging directory on a small tmpfs the test mounts: the free-space floor
// and the room left refuse writes with -ENOSPC, and a refused first write
// leaves the file clean.
class RandomWriterSpaceTest : public RandomWriterTest {
protected:
    // Mounting needs the right to do so in the mount namespace; without it the setup fails here
    // with the errno shown. The mount point lies inside the fixture's staging directory.
    void SetUp() override {
        RandomWriterTest::SetUp();
        small = staging / "small";
        ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
        ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    }
    // The unmount has to happen here, because the staging directory is a member and is destroyed
    // after TearDown. MNT_DETACH takes the mount out of the tree even if something still holds it
    // open.
    void TearDown() override {
        RandomWriterTest::TearDown();
        ::umount2(small.c_str(), MNT_DETACH);
    }
    std::string small;
};

TEST_F(RandomWriterSpaceTest, WritesThatWouldFillTheStagingDiskAreRefused) {
    struct Case {
        const char* name;
        uint64_t floor;  // free space to keep
        uint64_t size;   // of the first write
        bool refused;
    } cases[] = {
        {"less free space than the floor refuses even one byte", 8 * MiB, 1, true},
        {"a write larger than the room left", 0, 5 * MiB, true},
        {"a write that fits", 0, 3 * MiB, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o = rw_options();
        o.temp_dir = small;
        o.temp_dir_free_bytes = c.floor;
        // The floor is an option of the file system, so each case builds its own.
        make(o);
        const std::string name = "space" + std::to_string(n++);
        FileInode* inode = file(name, 0);
        auto w = opened(inode);
        const ssize_t r = write(w.get(), std::string(c.size, 's'), 0);
        if (c.refused) {
            EXPECT_EQ(r, -ENOSPC);
            EXPECT_FALSE(inode->dirty);
            EXPECT_FALSE(in_dirty_set(inode->nodeid));
            EXPECT_EQ(inode->size, 0);
            EXPECT_TRUE(logged("Staging disk space insufficient. Disk avail: "));
        } else {
            EXPECT_EQ(r, ssize_t(c.size));
            ASSERT_EQ(w->flush(), 0);
            EXPECT_EQ(object(name).size(), c.size);
        }
        // Space reserved for a write is given back whether the write was refused or went through.
        // A reservation left behind would make later writes look too large for the disk.
        EXPECT_EQ(fs->randwrite_reserved_bytes_.load(), 0);
        w->close();
    }
}

}  // namespace
}  // namespace ZelFileSystem
