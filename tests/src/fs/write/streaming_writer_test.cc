// The streaming writer against zelsim: which requests each shape of file
// causes, the merge of an existing object, the refusals of the sequential
// writer, and what failed requests leave behind.

#include "src/fs/write/zel_streaming_writer.h"

// Builds writers on hand-made inodes, feeds them bytes at chosen offsets, flushes, and compares
// what comes back with the request list, the log, the writer's dirty and immutable flags and the
// stored object. The usual path is make() with the buffer size, seed() for an object that already
// exists, file() for its inode, then writer(), open(), write() and flush(). A mark() taken before
// a step limits requests_since() to what that step sent, so where it is placed decides what is
// counted. Tables of cases share one file system and simulator, and keep apart by numbering or
// naming their objects. Part uploads run as tasks beside the writing thread, so tests either sort
// the requests, wait for the tasks or accept more than one outcome.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/init.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/src/fs/seq_writer_fixture.h"
#include "tests/store/zel_store_suite.h"
#include "tests/support/xz_crc64.h"

namespace ZelFileSystem {
namespace {

using testing::MiB;
using testing::fd_vector;
using testing::TreeFs;
using zelfs::testing::FaultRule;

// The writer with what the tests look at from outside.
class PeekWriter : public ZelStreamingWriter {
public:
    using ZelStreamingWriter::ZelStreamingWriter;
    // Covers the merged object as well as the new bytes once a merge has taken place, and stays 0
    // when the file system was made without CRC checks.
    uint64_t crc() const { return crc64_; }
    // Returns once every part task has ended.
    void wait_tasks() { wait_for_upload_tasks(); }
};

class StreamingWriterTest : public testing::SeqWriterTest {
protected:
    // The path is made from the inode's name, so file() gets names without a leading slash while
    // seed() and object() get them with one. The writer comes back unopened; several tests write
    // to it without calling open() at all.
    std::unique_ptr<PeekWriter> writer(FileInode* inode, int flags = O_WRONLY) {
        return std::make_unique<PeekWriter>(fs, "/" + inode->name, inode, flags);
    }
};

TEST_F(StreamingWriterTest, TheFactoryBuildsTheStreamingWriterInTheDefaultMode) {
    make(MiB);
    auto w = create_zel_writer(fs, "/f", file("f"), O_WRONLY, false);
    EXPECT_NE(dynamic_cast<ZelStreamingWriter*>(w.get()), nullptr);
    // Neither resizing nor reading back local data is supported in this mode, and both must say so
    // by an error code rather than by a result that looks like success.
    EXPECT_EQ(w->truncate(5), -EOPNOTSUPP);
    char c;
    EXPECT_EQ(w->pread_from_local(&c, 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(w->calc_remote_size(), 0u);
}

// The requests of each shape of file, with upload buffers of B = 1 MiB.
TEST_F(StreamingWriterTest, EachFileShapeGivesItsRequests) {
    const uint64_t B = MiB;
    make(B);
    struct Case {
        const char* name;
        int64_t existing;  // the object's size before, -1 for none
        int flags;
        uint64_t written;  // at the end of the file
        std::vector<std::string> want;
    };
    // A file that stays below one buffer goes up as a single PUT; filling a buffer starts a
    // multipart upload. Writing to an existing object copies its whole parts inside the store and
    // downloads just the rest. With 2.5 B, parts 1 and 2 are copied, and the tail runs from 2 *
    // 1048576 = 2097152 to 2621440 - 1 = 2621439. That half buffer plus the first half of the new
    // B bytes makes part 3, and the other half makes part 4. With exactly 2 B there is no tail,
    // hence no GET.
    const std::vector<Case> cases = {
        {"new, B - 1 bytes", -1, O_WRONLY | O_CREAT, B - 1, {"PUT 1048575"}},
        {"new, B bytes", -1, O_WRONLY | O_CREAT, B, {"INIT", "PART 1", "COMPLETE"}},
        {"new, B + 1 bytes", -1, O_WRONLY | O_CREAT, B + 1, {"INIT", "PART 1", "PART 2", "COMPLETE"}},
        {"created, nothing written", -1, O_WRONLY | O_CREAT, 0, {"PUT 0"}},
        {"existing, truncated at open, nothing written", 1000, O_WRONLY | O_TRUNC, 0, {"PUT 0"}},
        {"existing, truncated at open, written", 1000, O_WRONLY | O_TRUNC, 10, {"PUT 10"}},
        {"existing, neither written nor truncated", 1000, O_WRONLY, 0, {}},
        {"existing empty object", 0, O_WRONLY, 10, {"PUT 10"}},
        {"existing below B, written at its end", 1000, O_WRONLY, 10, {"HEAD", "GET 0-999", "PUT 1010"}},
        {"existing 2.5 B, written at its end",
         int64_t(2 * B + B / 2),
         O_WRONLY,
         B,
         {"HEAD", "INIT", "COPY 1", "COPY 2", "GET 2097152-2621439", "PART 3", "PART 4", "COMPLETE"}},
        {"existing 2 B, written at its end",
         int64_t(2 * B),
         O_WRONLY,
         B / 2,
         {"HEAD", "INIT", "COPY 1", "COPY 2", "PART 3", "COMPLETE"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "shape" + std::to_string(n++);
        const std::string old = c.existing >= 0 ? byte_pattern(uint64_t(c.existing), 1) : "";
        if (c.existing >= 0) seed("/" + name, old);
        FileInode* inode = file(name, std::max<int64_t>(c.existing, 0));
        // Gives the etag a value that truncation has to clear; with an empty one the check after
        // open() would pass without proving anything.
        inode->etag = "\"old\"";
        auto w = writer(inode, c.flags);
        // Taken before open(), so a request sent by opening would count against the case too.
        const size_t from = mark();
        ASSERT_EQ(w->open(), 0);
        // Truncation shows in the inode as soon as open() returns, before anything is written; the
        // empty object itself is stored by the flush, as the PUT 0 case shows.
        if (c.flags & O_TRUNC) {
            EXPECT_EQ(inode->size, 0);
            EXPECT_EQ(inode->etag, "");
        }
        const std::string data = byte_pattern(c.written, 2);
        // A write has to start at the current end of the file, which is 0 after truncation and for
        // a new file, where existing is -1.
        const int64_t at = (c.flags & O_TRUNC) ? 0 : std::max<int64_t>(c.existing, 0);
        ASSERT_EQ(write(w.get(), data, at), ssize_t(data.size()));
        ASSERT_EQ(w->flush(), 0);
        EXPECT_FALSE(w->get_is_dirty());
        auto got = requests_since(from);
        auto want = c.want;
        // Parts may reach the store in any order, so both lists are sorted and compared as sets
        // with repeats. This checks which requests were sent and how many, not their sequence.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        const std::string expect = (c.flags & O_TRUNC) ? data : old + data;
        // A case with neither an old object nor an expected request would have nothing in the
        // store to compare.
        if (c.existing >= 0 || !want.empty()) {
            EXPECT_TRUE(object("/" + name) == expect);
        }
        EXPECT_EQ(inode->size, int64_t(expect.size()));
        // A second flush of the unchanged file asks nothing.
        const size_t again = mark();
        EXPECT_EQ(w->flush(), 0);
        EXPECT_EQ(requests_since(again), std::vector<std::string>{});
    }
}

// The CRC that the writer carries through a merge is the CRC-64 that xz
// records for the same bytes.
TEST_F(StreamingWriterTest, MergedCrcMatchesXz) {
    const uint64_t B = MiB;
    make(B);
    // The old object is 1.5 B, so its first part is copied without its bytes passing through the
    // writer, and the remaining 524288 bytes are downloaded. The CRC therefore has to be carried
    // on from the one the store reports for the old object, not computed from bytes seen here. The
    // two patterns use different seeds, so old and new data differ.
    const std::string old = byte_pattern(B + B / 2, 3), more = byte_pattern(B, 4);
    seed("/m", old);
    auto w = writer(file("m", int64_t(old.size())));
    ASSERT_EQ(w->open(), 0);
    ASSERT_EQ(write(w.get(), more, int64_t(old.size())), ssize_t(more.size()));
    // Read before the flush, when the writer has taken in both the old object and the new bytes.
    const uint64_t crc = w->crc();
    ASSERT_EQ(w->flush(), 0);
    ASSERT_TRUE(object("/m") == old + more);

    // The reference value comes from a separate implementation, so an error shared by the writer
    // and its own CRC code would still show.
    EXPECT_TRUE(zelfs::testing::xz_agrees_on_crc64(old + more, crc));
}

TEST_F(StreamingWriterTest, WriteThatWouldNeedPart10001IsRefusedBeforeAnyByteIsRead) {
    const uint64_t B = MiB;
    make(B);
    auto w = writer(file("big"), O_WRONLY | O_CREAT);
    ASSERT_EQ(w->open(), 0);
    const int zero = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    // One byte more than 10000 parts of 1 MiB can hold: 10000 * 1048576 + 1 = 10485760001. Backing
    // the vector with a descriptor avoids allocating that much memory.
    fuse_bufvec vec = fd_vector(zero, kZelMaxPartNumber * B + 1);
    const std::string path = "/big";
    const size_t from = mark();
    // The path is passed because a writer's first write would otherwise return kWriterNeedsPath
    // before the size is looked at.
    EXPECT_EQ(w->pwrite(vec.buf[0].size, 0, nullptr, &vec, &path), -EFBIG);
    ::close(zero);
    // The vector's position has not moved, so the refusal came before any data was consumed and
    // the caller's buffer is still whole.
    EXPECT_EQ(vec.off, 0u);
    EXPECT_TRUE(logged("has already reached the max part number: 10000"));
    // A refusal for size is not a failed upload: it leaves the writer usable, unlike the request
    // failures in FailedRequests.
    EXPECT_FALSE(w->get_is_immutable());
    // Nothing of it was taken; the next write goes on at 0.
    ASSERT_EQ(write(w.get(), "x", 0), 1);
    ASSERT_EQ(w->flush(), 0);
    // The single one-byte PUT proves that the refused write neither started an upload nor left
    // bytes in the buffer.
    EXPECT_EQ(requests_since(from), std::vector<std::string>{"PUT 1"});
}

TEST_F(StreamingWriterTest, WritesMustContinueAtTheEnd) {
    make(MiB);
    struct Case {
        const char* name;
        int flags;
        int64_t offset;
        ssize_t want;
        const char* want_log;
    };
    // The object is 200 bytes long, so 200 is the one offset accepted without O_APPEND. With
    // O_APPEND the offset 100 is overridden, the 3 bytes land at 200 and the object ends at 203.
    const std::vector<Case> cases = {
        {"before the end", O_WRONLY, 100, -EINVAL, "write not allow on append only file"},
        {"past the end", O_WRONLY, 300, -EINVAL, "write not allow on append only file"},
        {"before the end with O_APPEND goes to the end", O_WRONLY | O_APPEND, 100, 3,
         "offset 100 is not equal to file_end 200 with O_APPEND, ignored"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "end" + std::to_string(n++);
        seed("/" + name, byte_pattern(200));
        auto w = writer(file(name, 200), c.flags);
        ASSERT_EQ(w->open(), 0);
        EXPECT_EQ(write(w.get(), "abc", c.offset), c.want);
        EXPECT_TRUE(logged(c.want_log));
        // A refused write must not mark the writer dirty, or the flush below would have something
        // to store.
        EXPECT_EQ(w->get_is_dirty(), c.want > 0);
        ASSERT_EQ(w->flush(), 0);
        EXPECT_TRUE(object("/" + name) == byte_pattern(200) + (c.want > 0 ? "abc" : ""));
    }
}

TEST_F(StreamingWriterTest, FirstWriteAsksForThePathAndFollowsAMove) {
    make(MiB);
    auto w = writer(file("old"));
    // Without a path the first write takes no data and returns a special code; the caller has to
    // repeat the same write with the file's current path.
    EXPECT_EQ(w->pwrite(3, 0, "abc", nullptr, nullptr), kWriterNeedsPath);
    EXPECT_FALSE(w->get_is_dirty());
    // The writer was built for /old; the path given with the first accepted write replaces it
    // before anything is sent, so /old never comes to exist in the store.
    const std::string moved = "/new";
    EXPECT_EQ(w->pwrite(3, 0, "abc", nullptr, &moved), 3);
    // Later writes need no path.
    EXPECT_EQ(w->pwrite(3, 3, "def", nullptr, nullptr), 3);
    ASSERT_EQ(w->flush(), 0);
    EXPECT_TRUE(logged("reset path from /old to /new"));
    EXPECT_EQ(object("/new"), "abcdef");
    EXPECT_EQ(object("/old"), "<missing>");
}

// Two writers of one file: the second waits for the first's flush and then
// continues what the store holds.
TEST_F(StreamingWriterTest, OneDirtyWriterPerFile) {
    make(MiB);
    seed("/two", "base");
    FileInode* inode = file("two", 4);
    // Both writers share one inode, and it is through the inode that the second learns that the
    // first has unflushed data.
    auto first = writer(inode), second = writer(inode);
    ASSERT_EQ(first->open(), 0);
    ASSERT_EQ(second->open(), 0);
    ASSERT_EQ(write(first.get(), "-one", 4), 4);
    // Offset 8 is the right end (4 bytes of "base" and 4 of "-one"), so the refusal is due to the
    // other writer and not to the offset.
    EXPECT_EQ(write(second.get(), "-two", 8), -EBUSY);
    EXPECT_TRUE(logged("nodeid: " + std::to_string(inode->nodeid) + " has already been written!"));
    ASSERT_EQ(first->flush(), 0);
    const size_t from = mark();
    ASSERT_EQ(write(second.get(), "-two", 8), 4);
    ASSERT_EQ(second->flush(), 0);
    // The second writer has to ask the store again, since the object has grown since it was
    // opened: it fetches bytes 0 to 7, adds 4 and puts 12.
    EXPECT_EQ(requests_since(from), (std::vector<std::string>{"HEAD", "GET 0-7", "PUT 12"}));
    EXPECT_EQ(object("/two"), "base-one-two");
}

TEST_F(StreamingWriterTest, StorageClassesAndLinksThatCannotBeMerged) {
    make(MiB);
    struct Case {
        const char* name;
        const char* storage_class;  // empty: a symbolic link
        int want;
    };
    // The refused classes and the link fail on the first write, when the existing object would
    // have to be merged, and not at open.
    const std::vector<Case> cases = {
        {"archive", "Archive", -EOPNOTSUPP},
        {"cold", "ColdArchive", -EOPNOTSUPP},
        {"infrequent access", "IA", 3},
        {"standard", "Standard", 3},
        {"link", "", -EOPNOTSUPP},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "class" + std::to_string(n++);
        int64_t size = 4;
        if (*c.storage_class) {
            seed("/" + name, "data", c.storage_class);
        } else {
            put_link(name, "target");
            // The link's size is the length of its target, "target", so the write starts at the
            // end and cannot be refused for its offset.
            size = 6;
        }
        auto w = writer(file(name, size));
        EXPECT_EQ(write(w.get(), "abc", size), c.want);
        // A refused first write leaves the writer clean and usable.
        EXPECT_EQ(w->get_is_dirty(), c.want > 0);
        EXPECT_FALSE(w->get_is_immutable());
        ASSERT_EQ(w->flush(), 0);
    }
    EXPECT_TRUE(logged("is unsupported storge class: Archive"));
}

// A file deleted while it is written stores nothing at the flush, and takes
// later writes without storing them either.
TEST_F(StreamingWriterTest, FlushOfADeletedFileDropsTheData) {
    make(MiB);
    FileInode* inode = file("gone");
    auto w = writer(inode, O_WRONLY | O_CREAT);
    ASSERT_EQ(w->open(), 0);
    // Two full buffers go up as parts and 5 bytes stay behind, so the flush finds both a started
    // upload and unsent data to drop.
    ASSERT_EQ(write(w.get(), byte_pattern(2 * MiB + 5), 0), ssize_t(2 * MiB + 5));
    // Lets both parts finish before the mark below; a part still under way could otherwise appear
    // among the requests counted after the deletion.
    w->wait_tasks();
    fs->mark_stale(inode);
    const size_t from = mark();
    EXPECT_EQ(w->flush(), 0);
    EXPECT_TRUE(logged("aborting upload for deleted file: /gone"));
    EXPECT_FALSE(w->get_is_dirty());
    EXPECT_EQ(write(w.get(), "x", int64_t(2 * MiB + 5)), 1);
    EXPECT_EQ(w->flush(), 0);
    // The one ABORT belongs to the first flush. The later write reports its byte as taken, yet
    // neither it nor the second flush sends anything.
    EXPECT_EQ(requests_since(from), std::vector<std::string>{"ABORT"});
    EXPECT_EQ(object("/gone"), "<missing>");
}

// Through file handles: a write that took no byte still names its handle as
// the holder of the empty file, so that a write through a second handle
// first has that handle flush the empty object and then goes on.
TEST_F(StreamingWriterTest, SecondHandleFlushesTheHolderOfAnEmptyFile) {
    make(MiB);
    seed("/held", "");
    FileInode* inode = file("held");
    IFileHandleFuseLL* first = create_zel_file_handle(fs, "/held", inode, O_WRONLY);
    IFileHandleFuseLL* second = create_zel_file_handle(fs, "/held", inode, O_WRONLY);
    ASSERT_EQ(first->open(), 0);
    ASSERT_EQ(second->open(), 0);

    // A pipe whose writer has gone delivers nothing.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    // The vector promises 512 bytes, but reading the pipe gives end of file at once, so the write
    // returns 0 instead of an error.
    fuse_bufvec vec = fd_vector(p[0], 512);
    EXPECT_EQ(first->write_buf(&vec, 0), 0);
    ::close(p[0]);
    EXPECT_TRUE(logged("Read partial data from FUSE device of file: /held, nodeid: " + std::to_string(inode->nodeid) +
                       ", offset: 0, count: 512, actual: 0"));
    // The inode is dirty although it holds no data: an empty file still has to be stored, and
    // dirty_fh tells other handles whom to flush for that.
    EXPECT_TRUE(inode->dirty);
    EXPECT_EQ(inode->dirty_fh, first);

    const size_t from = mark();
    // Offset 0 remains the correct end, because the first handle's forced flush stores an empty
    // object. Ownership then passes to the second handle.
    EXPECT_EQ(second->pwrite("abc", 3, 0), 3);
    EXPECT_TRUE(logged("force flush dirty handle for empty file: /held"));
    EXPECT_EQ(inode->dirty_fh, second);
    EXPECT_EQ(second->fsync(), 0);
    // PUT 0 is the forced flush of the first handle and PUT 3 the fsync of the second.
    EXPECT_EQ(requests_since(from), (std::vector<std::string>{"PUT 0", "PUT 3"}));
    EXPECT_EQ(object("/held"), "abc");
    for (IFileHandleFuseLL* h : {first, second}) {
        // close() is called with the inode's lock held exclusively, and release() after the lock
        // has been dropped. The handle must not be used after release().
        std::unique_lock lock(inode->rwlock);
        EXPECT_EQ(h->close(), 0);
        lock.unlock();
        h->release();
    }
    EXPECT_FALSE(inode->dirty);
}

TEST_F(StreamingWriterTest, WithoutCrcChecksOnlyTheEmptyObjectCarriesOne) {
    make(MiB, false);
    // The prefix matches both files below. The small file's flush succeeds in spite of the wrong
    // answer because nothing is compared, while the empty object is still checked and fails with
    // -EIO.
    zelsim->add_fault(FaultRule("wrong_crc").method("PUT").key_prefix("nocrc"));
    // The empty object is stored with other bytes, as its HEAD shows too.
    zelsim->add_fault(FaultRule("wrong_crc").method("HEAD").key_prefix("nocrc-empty"));
    auto small = writer(file("nocrc-small"), O_WRONLY | O_CREAT);
    ASSERT_EQ(small->open(), 0);
    ASSERT_EQ(write(small.get(), "abc", 0), 3);
    EXPECT_EQ(small->flush(), 0);
    EXPECT_EQ(small->crc(), 0u);
    auto empty = writer(file("nocrc-empty"), O_WRONLY | O_CREAT);
    ASSERT_EQ(empty->open(), 0);
    EXPECT_EQ(empty->flush(), -EIO);
}

TEST_F(StreamingWriterTest, HeadWithoutCrcGivesNoCrcToThePutOrTheCompletion) {
    make(MiB);
    struct Case {
        const char* name;
        uint64_t existing;
        uint64_t written;
        const char* final_method;  // the request whose CRC answer is wrong
    };
    // 100 + 10 bytes stay below one buffer and end in a PUT. MiB + 100 existing bytes give one
    // copied part and a 100-byte tail, so that case ends in the POST that completes the upload.
    const std::vector<Case> cases = {
        {"put", 100, 10, "PUT"},
        {"completion", MiB + 100, MiB, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("nohash-") + c.name;
        const std::string old = byte_pattern(c.existing);
        seed("/" + name, old);
        // The header is dropped from the first HEAD alone, which is the one the merge relies on
        // for the old object's CRC.
        zelsim->add_fault(
            FaultRule("drop_header").text("header", "x-zel-hash-crc64ecma").method("HEAD").key_prefix(name).count(1));
        // A compared CRC would make the flush fail here, so its success shows that the writer gave
        // up the check instead of using a CRC that leaves out the old bytes.
        zelsim->add_fault(FaultRule("wrong_crc").method(c.final_method).key_prefix(name));
        auto w = writer(file(name, int64_t(c.existing)));
        const std::string more = byte_pattern(c.written, 5);
        ASSERT_EQ(write(w.get(), more, int64_t(c.existing)), ssize_t(more.size()));
        EXPECT_EQ(w->flush(), 0);
        EXPECT_TRUE(object("/" + name) == old + more);
        EXPECT_TRUE(logged("File: /" + name + ", nodeid: "));
        EXPECT_TRUE(logged(", has no crc64, will not check crc64"));
        zelsim->clear_faults();
    }
}

TEST_F(StreamingWriterTest, FailedRequests) {
    const uint64_t B = MiB;
    make(B);
    // A 403 becomes -EACCES (-13) in the call that makes the request itself. Once a failure has
    // been recorded in the writer, later calls return -EIO.
    auto denied = [](const char* method) {
        return FaultRule("error").method(method).number("status", 403).text("code", "AccessDenied");
    };
    enum Left { kOld, kNothing };
    struct Case {
        const char* name;
        int64_t existing;  // -1: a new file
        std::vector<FaultRule> faults;
        uint64_t written;
        ssize_t want_write;  // of the write that meets the fault
        bool later_write_fails;
        int want_flush;
        std::vector<std::string> want_ends;  // completion and abort requests
        Left left;                           // what the store holds afterwards
        const char* want_log;
        bool fault_at_flush = false;  // else before the write
    };
    // Where an error surfaces depends on who sends the request. Full parts go up in the
    // background, so the write succeeds and the flush reports -EIO; the last PUT or part is sent
    // by the flush, which returns -EACCES itself. Starting the upload and downloading the tail
    // happen inside the write, which fails at once. A refused INIT leaves no upload to abort. The
    // completion case needs a count of 2 because INIT is a POST as well.
    const std::vector<Case> cases = {
        {"a part upload", -1, {denied("PUT").count(1)}, 2 * B, ssize_t(2 * B), true, -EIO, {"ABORT"}, kNothing,
         "Failed to upload file: /fail0, part: "},
        // The service stored other bytes: the answer and the object's HEAD say so.
        {"the completion's CRC", -1,
         {FaultRule("wrong_crc").method("POST").count(2), FaultRule("wrong_crc").method("HEAD")}, B + 1,
         ssize_t(B + 1), false, -EIO, {"COMPLETE"}, kNothing, "Failed to complete multipart file: /fail1, r: -5"},
        {"the last put", -1, {denied("PUT").count(1)}, 10, 10, false, -EACCES, {}, kNothing,
         "Failed to upload file: /fail2, nodeid: "},
        {"the last part", -1, {denied("PUT").count(1)}, B + 10, ssize_t(B + 10), false, -EACCES, {"ABORT"}, kNothing,
         ", part: 2 r: -13", true},
        {"the init when a buffer is full", -1, {denied("POST").count(1)}, B, -EACCES, true, -EIO, {}, kNothing,
         "Failed to init multipart upload: /fail4, nodeid: "},
        {"the tail download of a merge", int64_t(2 * B + 10), {denied("GET")}, 10, -EACCES, true, -EIO, {"ABORT"},
         kOld, "Failed to download file: /fail5, nodeid: "},
    };
    // Names follow the position in the table and the expected log texts contain them, as in
    // /fail4; inserting or moving a case means renumbering those texts.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "fail" + std::to_string(n++);
        const std::string old = c.existing >= 0 ? byte_pattern(uint64_t(c.existing)) : "";
        if (c.existing >= 0) seed("/" + name, old);
        auto w = writer(file(name, std::max<int64_t>(c.existing, 0)), c.existing >= 0 ? O_WRONLY : O_WRONLY | O_CREAT);
        ASSERT_EQ(w->open(), 0);
        const auto add_faults = [&] {
            // Copies each rule, since the table is const, and ties it to this case's object.
            for (FaultRule fault : c.faults) zelsim->add_fault(fault.key_prefix(name));
        };
        if (!c.fault_at_flush) add_faults();
        const size_t from = mark();
        const int64_t at = std::max<int64_t>(c.existing, 0);
        const std::string data = byte_pattern(c.written);
        EXPECT_EQ(write(w.get(), data, at), c.want_write);
        // Background failures have to be recorded before the next write is tried. Waiting also
        // lets part 1 succeed before the "last part" case adds its fault, whose single use would
        // otherwise be spent on that part.
        w->wait_tasks();
        if (c.fault_at_flush) add_faults();
        if (c.later_write_fails) {
            EXPECT_EQ(write(w.get(), "x", at + int64_t(c.written)), -EIO);
            EXPECT_TRUE(logged("is immutable!"));
        }
        EXPECT_EQ(w->flush(), c.want_flush);
        // With the faults gone, the final flush below still fails, which shows that the error is
        // kept in the writer and does not come from the store again.
        zelsim->clear_faults();
        EXPECT_FALSE(w->get_is_dirty());
        // The writer ends clean but immutable: the data is given up, and the writer cannot be used
        // for another attempt.
        EXPECT_TRUE(w->get_is_immutable());
        EXPECT_TRUE(logged(c.want_log)) << c.want_log;
        std::vector<std::string> ends;
        // Part, copy and download requests are left out; what matters is whether the upload was
        // completed, aborted or never started.
        for (const auto& r : requests_since(from)) {
            if (r == "ABORT" || r == "COMPLETE") ends.push_back(r);
        }
        EXPECT_EQ(ends, c.want_ends);
        const std::string now = object("/" + name);
        EXPECT_TRUE(now == (c.left == kOld ? old : "<missing>")) << now.size();
        // Every later flush fails too.
        EXPECT_EQ(w->flush(), -EIO);
    }
}

// A connection reset in the middle of a part body: the upload is complete
// and intact, or the flush fails; never a short object.
TEST_F(StreamingWriterTest, ResetInAPartBody) {
    const uint64_t B = MiB;
    make(B);
    const std::string data = byte_pattern(3 * B + 7);
    auto w = writer(file("reset"), O_WRONLY | O_CREAT);
    ASSERT_EQ(w->open(), 0);
    // Cuts one PUT after 4096 bytes of its body, well inside a 1 MiB part; the count of 1 lets a
    // repeated request go through.
    zelsim->add_fault(FaultRule("reset").method("PUT").key_prefix("reset").number("after_bytes", 4096).count(1));
    ASSERT_EQ(write(w.get(), data, 0), ssize_t(data.size()));
    // Three full parts go up in the background and 7 bytes with the flush. The result depends on
    // whether the broken part is sent again with success, so both outcomes are accepted, each with
    // its own state of the store.
    const int r = w->flush();
    const std::string now = object("/reset");
    if (r == 0) {
        EXPECT_TRUE(now == data) << now.size();
    } else {
        EXPECT_EQ(now, "<missing>");
    }
}

}  // namespace
}  // namespace ZelFileSystem
