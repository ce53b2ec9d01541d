// The object-store file handle's protocol between the inode lock, its reader
// and its writer, driven through a reader and a writer that do what each
// test scripts and report what they were asked.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <deque>
#include <string>
#include <vector>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Whether another thread could take the inode's lock for writing now.
bool lock_is_free(FileInode* inode) {
    // try_lock asks for exclusive ownership, so a shared holder makes it fail just as an exclusive
    // one does. A lock it does get is given back at once, and the probe leaves the inode as it
    // found it.
    if (!inode->rwlock.try_lock()) return false;
    inode->rwlock.unlock();
    return true;
}

// Kept in the fixture and not in the reader, so that a test can still read it after the handle has
// destroyed the reader.
struct ReaderLog {
    std::vector<std::string> set_paths;
    int locked_preads = 0;
    int locked_pins = 0;
    int unlocked_preads = 0;
    int unlocked_pins = 0;
    int unpins = 0;
    int closes = 0;
    bool destroyed = false;
    bool locked_outside = false;  // an unlocked call found the lock taken
};

// The _rlocked calls answer from the script; the plain ones check that the inode lock is free and
// then succeed for the whole count. kReadOutsideLock and kPinOutsideLock are the answers that send
// the handle on from the first kind to the second.
class ScriptedReader : public IReader {
public:
    ScriptedReader(FileInode* inode, ReaderLog* log) : inode_(inode), log_(log) {}
    ~ScriptedReader() override { log_->destroyed = true; }

    ssize_t pread_rlocked(void*, size_t, off_t) override {
        ++log_->locked_preads;
        // An empty script means kReadOutsideLock. With {kObjectNotFound} the first call pops that
        // answer, and a second call finds the queue empty and sends the handle on to pread, which
        // returns the count.
        const ssize_t r = locked_answers.empty() ? kReadOutsideLock : locked_answers.front();
        if (!locked_answers.empty()) locked_answers.pop_front();
        return r;
    }
    ssize_t pin_rlocked(off_t, size_t, PinnedRange*) override {
        // Unlike the queue for reads, this answer is not used up: a retried pin gets the same one
        // again.
        return ++log_->locked_pins, pin_locked_answer;
    }
    int close() override { return ++log_->closes, 0; }
    ssize_t pread(void*, size_t count, off_t) override {
        ++log_->unlocked_preads;
        // The flag is set and never cleared here, so one call made with the lock held shows up
        // even if later calls are fine.
        if (!lock_is_free(inode_)) log_->locked_outside = true;
        return ssize_t(count);
    }
    ssize_t pin(off_t, size_t count, PinnedRange* out) override {
        ++log_->unlocked_pins;
        if (!lock_is_free(inode_)) log_->locked_outside = true;
        out->add(this, count);
        return ssize_t(count);
    }
    void unpin(off_t, size_t) override { ++log_->unpins; }
    std::string get_path() override { return path_; }
    void set_path(std::string_view path) override {
        // The log keeps the calls, while path_ makes get_path answer with the new path from now
        // on.
        log_->set_paths.emplace_back(path);
        path_ = path;
    }

    std::deque<ssize_t> locked_answers;  // then kReadOutsideLock
    ssize_t pin_locked_answer = kPinOutsideLock;
    // Differs from "/d/f", where the fixture's tree has the file, so by default a path refresh
    // learns something new.
    std::string path_ = "/old";  // the path the reader reads

private:
    FileInode* inode_;
    ReaderLog* log_;
};

struct WriterLog {
    std::vector<std::string> paths;  // "<null>" for a call without one
    std::vector<uint64_t> sizes;
    int flushes = 0;
    int closes = 0;
    bool lock_free_in_pwrite = false;
};

// Derives from the real ZelWriter so that mark_dirty and mark_clean act on the inode as they do
// for a real writer; the transfer itself is scripted.
class ScriptedWriter : public ZelWriter {
public:
    ScriptedWriter(ZelFs* fs, FileInode* inode, WriterLog* log) : ZelWriter(fs, "/f", inode, O_WRONLY), log_(log) {}

    int open() override {
        if (dirty_at_open) mark_dirty();
        return open_result;
    }
    ssize_t pwrite(uint64_t size, int64_t, const void*, fuse_bufvec*, const std::string* path) override {
        log_->paths.push_back(path ? *path : "<null>");
        log_->sizes.push_back(size);
        if (lock_is_free(inode_)) log_->lock_free_in_pwrite = true;
        // Refuses before marking anything dirty, so a call without a path leaves no trace but its
        // log entry and can be repeated with one.
        if (needs_path && !path) return kWriterNeedsPath;
        // Marked before the byte count is decided: with take_nothing the call returns 0 and still
        // leaves a dirty writer behind.
        mark_dirty();
        return take_nothing ? 0 : ssize_t(size);
    }
    int flush() override {
        ++log_->flushes;
        // Independent of flush_result, so a flush scripted to fail marks the writer clean as well.
        if (clean_on_flush) mark_clean();
        return flush_result;
    }
    void close() override { ++log_->closes; }

    bool dirty_at_open = false;
    int open_result = 0;
    bool needs_path = false;
    bool take_nothing = false;
    int flush_result = 0;
    // The random writer keeps its own dirty state and slot.
    bool clean_on_flush = true;

private:
    WriterLog* log_;
};

// Opens the protected writer_mode_ to the tests, which switch modes between handles on one file
// system.
class ModeFs : public TreeFs {
public:
    void set_writer_mode(WriterMode mode) { writer_mode_ = mode; }
};

class ZelFileHandleTest : public ::testing::Test {
protected:
    // A handle over the scripted reader and, unless read_only, writer.
    ZelFileHandle* make(bool read_only = false) {
        // The handle takes ownership of both objects; the raw pointers kept in the fixture serve
        // for scripting and are valid until the handle is destroyed.
        auto r = std::make_unique<ScriptedReader>(file, &reader_log);
        reader = r.get();
        std::unique_ptr<IWriter> w;
        // Cleared first, so that a read-only handle does not leave the pointer to an earlier
        // handle's writer standing.
        writer = nullptr;
        if (!read_only) {
            auto sw = std::make_unique<ScriptedWriter>(&fs, file, &writer_log);
            writer = sw.get();
            w = std::move(sw);
        }
        // Never deleted by the tests: the handle goes away by itself when release() or the last
        // unpin() drops its last reference.
        return new ZelFileHandle(&fs, file, std::move(r), std::move(w));
    }
    // What the file system does at release.
    int close_and_release(ZelFileHandle* h) {
        int r;
        {
            // close() runs with the inode lock held exclusively, and release() follows after the
            // lock is dropped. The handle may be gone after release(), so the result is saved
            // before and h must not be used afterwards.
            std::unique_lock lock(file->rwlock);
            r = h->close();
        }
        h->release();
        return r;
    }

    // The order of these members matters: dir is built from fs, and file from dir. Together they
    // give the file the path "/d/f" that the tests expect to see handed on.
    ModeFs fs;
    DirInode* dir = static_cast<DirInode*>(fs.add(fs.root(), "d", INODE_DIR));
    FileInode* file = static_cast<FileInode*>(fs.add(dir, "f", INODE_FILE));
    ReaderLog reader_log;
    WriterLog writer_log;
    ScriptedReader* reader = nullptr;
    ScriptedWriter* writer = nullptr;
    char buf[64] = {};
};

TEST_F(ZelFileHandleTest, AReadOnlyHandleHasNoWriter) {
    ZelFileHandle* h = make(true);
    EXPECT_EQ(h->open(), 0);
    EXPECT_EQ(h->writer(), nullptr);
    EXPECT_EQ(h->fsync(), 0);
    EXPECT_EQ(h->fdatasync(), 0);
    EXPECT_EQ(h->pwrite(buf, 8, 0), -EOPNOTSUPP);
    // The macro describes one buffer of 8 bytes without memory, so the address has to be filled in
    // by hand.
    fuse_bufvec vec = FUSE_BUFVEC_INIT(8);
    vec.buf[0].mem = buf;
    EXPECT_EQ(h->write_buf(&vec, 0), -EOPNOTSUPP);
    EXPECT_EQ(h->ftruncate(0), -EOPNOTSUPP);
    EXPECT_EQ(h->fallocate(0, 10), -EOPNOTSUPP);
    EXPECT_EQ(h->get_inode(), file);
    // Without a writer there is nothing to flush: close() answers 0 and still closes the reader.
    EXPECT_EQ(close_and_release(h), 0);
    EXPECT_EQ(reader_log.closes, 1);
    EXPECT_TRUE(reader_log.destroyed);
}

// A not-found or changed-ETag answer makes the handle look up the inode's current path, give it to
// the reader and read once more. If the second attempt fails in the same manner, kObjectNotFound
// becomes -ENOENT and kEtagMismatch becomes -EIO, going by the last answer.
TEST_F(ZelFileHandleTest, StalePathAndChangedETagRetryOnceWithTheCurrentPath) {
    struct Case {
        const char* name;
        std::deque<ssize_t> locked;  // the reader's answers under the lock
        ssize_t want;
        int want_set_paths;
        // The reader reads the current path already: the refresh learns
        // nothing new, and the same read would only get the same answer.
        bool path_current = false;
        // Counts calls of pread_rlocked, the first attempt included; the read finished outside the
        // lock does not add to it.
        int want_attempts = 1;
    };
    // In the last two cases the 7 is a trap: a handle that retried although its path was current
    // would return 7 and not the error.
    const std::vector<Case> cases = {
        {"finished outside the lock", {}, 10, 0},
        {"answered under the lock", {7}, 7, 0},
        {"error under the lock", {-EIO}, -EIO, 0},
        {"not found, then read", {kObjectNotFound}, 10, 1, false, 2},
        {"ETag changed, then read", {kEtagMismatch}, 10, 1, false, 2},
        {"not found twice", {kObjectNotFound, kObjectNotFound}, -ENOENT, 1, false, 2},
        {"ETag changed twice", {kEtagMismatch, kEtagMismatch}, -EIO, 1, false, 2},
        {"not found, then ETag changed", {kObjectNotFound, kEtagMismatch}, -EIO, 1, false, 2},
        {"ETag changed, nothing new learnt", {kEtagMismatch, 7}, -EIO, 1, true},
        {"not found, nothing new learnt", {kObjectNotFound, 7}, -ENOENT, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are compared exactly, so what the previous case logged must not carry over.
        reader_log = {};
        ZelFileHandle* h = make(true);
        reader->locked_answers = c.locked;
        if (c.path_current) reader->path_ = "/d/f";
        EXPECT_EQ(h->pread(buf, 10, 0), c.want);
        EXPECT_EQ(reader_log.locked_preads, c.want_attempts);
        // An ASSERT, since the check below indexes the first path.
        ASSERT_EQ(int(reader_log.set_paths.size()), c.want_set_paths);
        if (c.want_set_paths) {
            EXPECT_EQ(reader_log.set_paths[0], "/d/f");
        }
        EXPECT_FALSE(reader_log.locked_outside);
        close_and_release(h);
    }
    // Every path reference went back.
    EXPECT_EQ(fs.words(file), (TreeFs::Words{0, 0}));
    EXPECT_EQ(fs.words(dir), (TreeFs::Words{0, 0}));
}

// The refresh itself fails for a stale inode. That result replaces the reader's not-found answer,
// so the caller sees -ESTALE and not -ENOENT, and the reader is never given a path.
TEST_F(ZelFileHandleTest, AStalePathOfAVanishedInodeIsEstale) {
    ZelFileHandle* h = make(true);
    reader->locked_answers = {kObjectNotFound};
    fs.mark_stale(file);
    EXPECT_EQ(h->pread(buf, 10, 0), -ESTALE);
    EXPECT_TRUE(reader_log.set_paths.empty());
    close_and_release(h);
}

// In streaming mode a file with unflushed writes refuses reads with -EBUSY. In appendable mode the
// same read goes through to the reader, which returns the full 8.
TEST_F(ZelFileHandleTest, DirtyStreamingFileCannotBeReadThroughItsWriter) {
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    for (auto mode : {ZelFs::WRITER_STREAMING, ZelFs::WRITER_APPENDABLE}) {
        SCOPED_TRACE(int(mode));
        fs.set_writer_mode(mode);
        ZelFileHandle* h = make();
        ASSERT_EQ(h->open(), 0);
        ASSERT_EQ(h->pwrite(buf, 4, 0), 4);
        const ssize_t want = mode == ZelFs::WRITER_STREAMING ? -EBUSY : 8;
        EXPECT_EQ(h->pread(buf, 8, 0), want);
        // Read again on the same handle: two refusals in streaming mode must add up to the single
        // line counted below.
        EXPECT_EQ(h->pread(buf, 8, 0), want);
        EXPECT_EQ(close_and_release(h), 0);
    }
    // Once for the first of a thousand refusals.
    int lines = 0;
    for (const auto& line : capture.lines()) {
        // The path in the line is the reader's own, still "/old", because the refused read
        // refreshed nothing.
        if (line.text.find("Fail to read dirty file: /old, offset: 0, count: 8") != std::string::npos) {
            ++lines;
            EXPECT_EQ(line.level, ALOG_ERROR);
        }
    }
    EXPECT_EQ(lines, 1);
}

TEST_F(ZelFileHandleTest, WriterAsksForThePathAndGetsItUnderAPathLock) {
    ZelFileHandle* h = make();
    writer->needs_path = true;
    ASSERT_EQ(h->open(), 0);
    EXPECT_EQ(h->pwrite(buf, 5, 100), 5);
    // One write makes two calls: the first without a path is answered kWriterNeedsPath, the second
    // carries the path the handle resolved in between.
    EXPECT_EQ(writer_log.paths, (std::vector<std::string>{"<null>", "/d/f"}));
    // Holds for both calls: the inode lock was taken when the writer ran, with or without a path.
    EXPECT_FALSE(writer_log.lock_free_in_pwrite);
    EXPECT_EQ(file->dirty_fh, h);
    EXPECT_EQ(fs.words(dir), (TreeFs::Words{0, 0}));
    EXPECT_EQ(h->pwrite(buf, 0, 105), 0);  // answered by the handle
    // The two entries are the two attempts at the 5-byte write; the write of zero bytes never
    // reached the writer.
    EXPECT_EQ(writer_log.sizes.size(), 2u);
    EXPECT_EQ(close_and_release(h), 0);
    EXPECT_EQ(file->dirty_fh, nullptr);
}

TEST_F(ZelFileHandleTest, WriteBufCountsEveryEntryWhateverTheCursor) {
    ZelFileHandle* h = make();
    ASSERT_EQ(h->open(), 0);
    std::vector<char> data(3 * 4096);
    // fuse_bufvec already ends in one fuse_buf, so three entries need room for two more.
    fuse_bufvec* vec = static_cast<fuse_bufvec*>(malloc(sizeof(fuse_bufvec) + 2 * sizeof(fuse_buf)));
    *vec = FUSE_BUFVEC_INIT(4096);
    // FUSE_BUFVEC_INIT describes a single buffer; the count must be raised to match the entries
    // filled in next.
    vec->count = 3;
    for (int i = 0; i < 3; ++i) vec->buf[i] = {4096, fuse_buf_flags(0), data.data() + i * 4096, -1, 0};
    // From this cursor 2 * 4096 - 100 = 8092 bytes would remain. The handle must pass on the sum
    // of the entry sizes instead, 3 * 4096 = 12288.
    vec->idx = 1;
    vec->off = 100;
    EXPECT_EQ(h->write_buf(vec, 8192), 3 * 4096);
    EXPECT_EQ(writer_log.sizes, (std::vector<uint64_t>{3 * 4096}));
    free(vec);
    close_and_release(h);
}

// dirty_fh must follow the writer's dirty state and not the result of the call: it is set after an
// open or a write that leaves the writer dirty, and cleared by the time the handle is closed.
TEST_F(ZelFileHandleTest, DirtyFhNamesTheHandleOfTheDirtyWriter) {
    struct Case {
        const char* name;
        ZelFs::WriterMode mode;
        bool dirty_at_open;
        bool write;
        bool take_nothing;
        bool want_named;
    };
    const std::vector<Case> cases = {
        {"a write that took bytes", ZelFs::WRITER_STREAMING, false, true, false, true},
        {"appendable mode too", ZelFs::WRITER_APPENDABLE, false, true, false, true},
        {"an open that made the writer dirty", ZelFs::WRITER_STREAMING, true, false, false, true},
        // The buffer delivered nothing but the writer is dirty: a later
        // writer of the file must find who holds it.
        {"a write that took no byte", ZelFs::WRITER_STREAMING, false, true, true, true},
        {"a clean open", ZelFs::WRITER_STREAMING, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs.set_writer_mode(c.mode);
        ZelFileHandle* h = make();
        writer->dirty_at_open = c.dirty_at_open;
        writer->take_nothing = c.take_nothing;
        {
            // An open that finds its writer dirty also sets dirty_fh in the inode, so the inode
            // lock is held around it, as it is around close().
            std::unique_lock lock(file->rwlock);
            ASSERT_EQ(h->open(), 0);
        }
        if (c.write) h->pwrite(buf, 4, 0);
        EXPECT_EQ(file->dirty_fh, c.want_named ? h : nullptr);
        EXPECT_EQ(close_and_release(h), 0);
        EXPECT_EQ(file->dirty_fh, nullptr);
        EXPECT_FALSE(file->dirty);
    }
}

// In random mode the handle must not put its own name into the inode, even with a dirty writer:
// rw_ctx has to come through open, write, close and release unchanged.
TEST_F(ZelFileHandleTest, RandomWriteModeLeavesTheInodeSlotAlone) {
    fs.set_writer_mode(ZelFs::WRITER_RANDOM);
    // A made-up address that is compared and never dereferenced by the test.
    auto* context = reinterpret_cast<RandomWriteContext*>(0x2000);
    file->rw_ctx = context;
    ZelFileHandle* h = make();
    writer->clean_on_flush = false;
    ASSERT_EQ(h->open(), 0);
    EXPECT_EQ(h->pwrite(buf, 4, 0), 4);
    {
        std::unique_lock lock(file->rwlock);
        EXPECT_EQ(h->close(), 0);
    }
    h->release();
    EXPECT_EQ(file->rw_ctx, context);
}

// dirty_fh is already taken by the first handle when the second opens with a dirty writer, and the
// earlier name has to stay.
TEST_F(ZelFileHandleTest, ASecondOpenerOfADirtyFileDoesNotTakeItsName) {
    ZelFileHandle* first = make();
    ASSERT_EQ(first->open(), 0);
    ASSERT_EQ(first->pwrite(buf, 4, 0), 4);
    WriterLog second_log;
    auto second_writer = std::make_unique<ScriptedWriter>(&fs, file, &second_log);
    second_writer->dirty_at_open = true;  // as if it were dirty too
    auto* second = new ZelFileHandle(&fs, file, std::make_unique<ScriptedReader>(file, &reader_log),
                                     std::move(second_writer));
    ASSERT_EQ(second->open(), 0);
    EXPECT_EQ(file->dirty_fh, first);
    close_and_release(second);
    close_and_release(first);
}

TEST_F(ZelFileHandleTest, CloseFlushesOnceAndReturnsTheFlushResult) {
    ZelFileHandle* h = make();
    ASSERT_EQ(h->open(), 0);
    ASSERT_EQ(h->pwrite(buf, 4, 0), 4);
    writer->flush_result = -EIO;
    {
        std::unique_lock lock(file->rwlock);
        EXPECT_EQ(h->close(), -EIO);
        // The second close is refused outright, and the counts below stay at one: it does not
        // flush or close anything again.
        EXPECT_EQ(h->close(), -EBADF);
    }
    EXPECT_EQ(writer_log.flushes, 1);
    // A failed flush does not cut the close short: writer and reader are closed all the same, and
    // the inode no longer points at a handle that is about to go.
    EXPECT_EQ(writer_log.closes, 1);
    EXPECT_EQ(reader_log.closes, 1);
    EXPECT_EQ(file->dirty_fh, nullptr);
    h->release();
    EXPECT_TRUE(reader_log.destroyed);
}

TEST_F(ZelFileHandleTest, FsyncFlushesUnderThePathLockAndTheInodeLock) {
    ZelFileHandle* h = make();
    ASSERT_EQ(h->open(), 0);
    ASSERT_EQ(h->pwrite(buf, 4, 0), 4);
    writer->flush_result = -ENOSPC;
    EXPECT_EQ(h->fsync(), -ENOSPC);
    EXPECT_EQ(h->fdatasync(), -ENOSPC);
    // The first flush left the writer clean, yet fdatasync flushed again: both calls go to the
    // writer without asking whether it is dirty, and pass its error on.
    EXPECT_EQ(writer_log.flushes, 2);
    EXPECT_FALSE(file->dirty);
    EXPECT_EQ(fs.words(dir), (TreeFs::Words{0, 0}));
    // close() hands back the flush result too, so the script has to succeed again for the 0
    // expected next.
    writer->flush_result = 0;
    EXPECT_EQ(close_and_release(h), 0);
}

// Two pins and the open itself make three references. Release leaves two, the first unpin one, and
// the second unpin destroys the handle with its reader.
TEST_F(ZelFileHandleTest, PinsKeepTheHandleAliveUntilTheLastUnpin) {
    ZelFileHandle* h = make(true);
    PinnedRange out;
    EXPECT_EQ(h->pin(0, 16, &out), 16);
    // Emptying the range gives no reference back; that takes an unpin on the handle, as the checks
    // below show.
    out = {};
    EXPECT_EQ(h->pin(16, 16, &out), 16);
    EXPECT_EQ(reader_log.unlocked_pins, 2);
    EXPECT_FALSE(reader_log.locked_outside);
    close_and_release(h);
    EXPECT_FALSE(reader_log.destroyed);
    h->unpin(0, 16);
    EXPECT_FALSE(reader_log.destroyed);
    h->unpin(16, 16);
    EXPECT_TRUE(reader_log.destroyed);
    EXPECT_EQ(reader_log.unpins, 2);
}

// An error or a 0 leaves nothing for the caller to unpin, so a reference taken for such a pin
// would never be returned.
TEST_F(ZelFileHandleTest, APinThatYieldsNothingTakesNoReference) {
    struct Case {
        const char* name;
        ssize_t locked;
        ssize_t want;
        int want_attempts = 1;
    };
    const std::vector<Case> cases = {
        {"unflushed writes", -EOPNOTSUPP, -EOPNOTSUPP},
        {"attributes changed", -ENOENT, -ENOENT},
        {"nothing at the offset", 0, 0},
        // Retried once with the current path, as a read is.
        {"another version", kEtagMismatch, -EIO, 2},
        {"object gone", kObjectNotFound, -ENOENT, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_log = {};
        ZelFileHandle* h = make(true);
        // The answer repeats, so a retry meets it again: kEtagMismatch is seen twice and ends as
        // -EIO.
        reader->pin_locked_answer = c.locked;
        PinnedRange out;
        EXPECT_EQ(h->pin(0, 16, &out), c.want);
        EXPECT_EQ(reader_log.locked_pins, c.want_attempts);
        close_and_release(h);
        // Release alone must destroy the handle; a reference left over from the failed pin would
        // keep the reader alive.
        EXPECT_TRUE(reader_log.destroyed);
    }
}

}  // namespace
}  // namespace ZelFileSystem
