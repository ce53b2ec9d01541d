// Reads of files under random write, through the file system's handles over
// zelsim: unflushed writes read back chunk by chunk from the staging file,
// the stored object and zeros, with the direct and the cached reader; what
// failing staging and store reads give; and how the cached reader of a clean
// file meets an object that another client replaced, deleted or that was
// renamed.

#include "src/fs/read/zel_randwrite_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/fs/write/random_write_context.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/src/fs/random_write_fs_fixture.h"
#include "tests/src/fs/seq_writer_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FaultRule;

class RandomWriteReaderTest : public testing::RandomWriteFsTest {
protected:
    // Chunks of 2 MiB; cached readers when `cached`.
    TreeFs& make_reading(bool cached, uint64_t attr_timeout = 60) {
        ZelFsOptions o = rw_options(attr_timeout);
        o.random_write_chunk_size = 2 * MiB;
        o.prefetch_concurrency = cached ? 16 : 0;
        return make_fs(o);
    }
    static std::string range(uint64_t from, uint64_t to) {
        return "GET " + std::to_string(from) + "-" + std::to_string(to - 1);
    }

    struct Read {
        const char* name;
        uint64_t offset, count;
        std::vector<std::string> want;  // the store requests it makes
    };
    // Each read through each handle gives the model's bytes of its range,
    // cut at the file's end, with exactly the requests listed.
    void check_reads(TreeFs& fs, uint64_t ino, const std::vector<uint64_t>& handles, const std::string& model,
                     const std::vector<Read>& reads) {
        for (const uint64_t fh : handles) {
            for (const auto& c : reads) {
                SCOPED_TRACE(c.name);
                const size_t from = request_mark();
                const std::string got = read(fs, ino, fh, c.count, off_t(c.offset));
                const std::string want = c.offset >= model.size() ? "" : model.substr(c.offset, c.count);
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want);
                EXPECT_EQ(request_words(from), c.want);
            }
        }
    }
};

TEST_F(RandomWriteReaderTest, TheFactoryGivesTheRandomWriteReaders) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        TreeFs& fs = make_reading(cached);
        put("f", "0123");
        const uint64_t ino = nodeid(kRoot, "f");
        const uint64_t fh = open(fs, ino, O_RDONLY);
        IReader* reader = reinterpret_cast<ZelFileHandle*>(fh)->reader();
        if (cached) {
            EXPECT_NE(dynamic_cast<ZelRandWriterCachedReader*>(reader), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<ZelRandWriterDirectReader*>(reader), nullptr);
        }
        EXPECT_EQ(fs.release(ino, fh), 0);
    }
}

// A stored object of 3 MiB grown to 8 MiB by a write of all of chunk 3: its
// bytes below 3 MiB come from the store, the rest of chunk 1 and all of
// chunk 2 are zeros, chunk 3 comes from the staging file. Both the writing
// handle and a reading one see it before any flush, and after the flush the
// stored object holds the same.
TEST_F(RandomWriteReaderTest, UnflushedWritesReadBackChunkByChunk) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        TreeFs& fs = make_reading(cached);
        std::string model = byte_pattern(3 * MiB, 1);
        put("m", model);
        const uint64_t ino = nodeid(kRoot, "m");
        const uint64_t r = open(fs, ino, O_RDONLY);
        // The cached reader has the object's head in its cache before the
        // writes begin; none of it may stand in for the new bytes.
        if (cached) {
            ASSERT_TRUE(read(fs, ino, r, MiB, 0) == model.substr(0, MiB));
        }
        const uint64_t w = open(fs, ino, O_RDWR);

        const std::string tail = byte_pattern(2 * MiB, 2);
        size_t from = request_mark();
        ASSERT_EQ(write(fs, ino, w, tail, off_t(6 * MiB)), ssize_t(tail.size()));
        EXPECT_TRUE(request_words(from).empty()) << "a whole chunk needs nothing from the store";
        overlay(model, tail, 6 * MiB);
        ASSERT_TRUE(inode(fs, ino)->dirty);
        check_reads(fs, ino, {r, w}, model,
                    {
                        {"object, zeros and staged bytes", 2 * MiB, 6 * MiB, {range(2 * MiB, 3 * MiB)}},
                        {"the stored head", 0, MiB, {range(0, MiB)}},
                        {"only zeros", 4 * MiB, MiB, {}},
                        {"only staged bytes", 6 * MiB + 5, MiB, {}},
                        {"across the file's end", 7 * MiB + MiB / 2, MiB, {}},
                        {"at the file's end", 8 * MiB, 10, {}},
                    });

        // A write into chunk 1 fetches its stored part first; the chunk's
        // bytes past the stored size stay zeros.
        from = request_mark();
        ASSERT_EQ(write(fs, ino, w, "HELLO", off_t(2 * MiB + 5)), 5);
        EXPECT_EQ(request_words(from), std::vector<std::string>{range(2 * MiB, 3 * MiB)});
        overlay(model, "HELLO", 2 * MiB + 5);
        check_reads(fs, ino, {r, w}, model,
                    {
                        {"a staged chunk over the stored end", 2 * MiB, 2 * MiB, {}},
                        {"all of it", 0, 8 * MiB, {range(0, 2 * MiB)}},
                    });

        ASSERT_EQ(fs.fsync(ino, w, true), 0);
        EXPECT_FALSE(inode(fs, ino)->dirty);
        EXPECT_TRUE(get("m") == model);
        for (const uint64_t fh : {r, w}) EXPECT_TRUE(read(fs, ino, fh, 8 * MiB, 0) == model);
        EXPECT_EQ(fs.release(ino, w), 0);
        EXPECT_EQ(fs.release(ino, r), 0);
    }
}

// A staging read that fails or comes back short, and a failing store read
// of a clean chunk, fail the read with their error.
TEST_F(RandomWriteReaderTest, FailedStagingAndStoreReadsFailTheRead) {
    TreeFs& fs = make_reading(false);
    put("b", byte_pattern(3 * MiB, 1));
    const uint64_t ino = nodeid(kRoot, "b");
    const uint64_t w = open(fs, ino, O_RDWR);
    ASSERT_EQ(write(fs, ino, w, byte_pattern(2 * MiB, 2), off_t(2 * MiB)), ssize_t(2 * MiB));
    const std::string node = std::to_string(ino);
    const int staging_fd = inode(fs, ino)->rw_ctx->staging_fd;

    // The staging descriptor swapped for one that cannot be read.
    const int saved = ::dup(staging_fd);
    const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(unreadable, staging_fd), staging_fd);
    EXPECT_EQ(read(fs, ino, w, 100, off_t(2 * MiB)), "<error " + std::to_string(-EBADF) + ">");
    EXPECT_EQ(log.count(ALOG_ERROR, "read staging failed, nodeid " + node + ", off 2097152, r -9"), 1u);
    ASSERT_EQ(::dup2(saved, staging_fd), staging_fd);
    ::close(saved);
    ::close(unreadable);

    // The staging file cut behind the writer's back.
    ASSERT_EQ(::ftruncate(staging_fd, off_t(3 * MiB)), 0);
    EXPECT_EQ(read(fs, ino, w, MiB, off_t(3 * MiB - 10)), "<error " + std::to_string(-EIO) + ">");
    EXPECT_EQ(log.count(ALOG_ERROR, "read staging short read, nodeid " + node + ", off 3145718, count 1048576, r 10"),
              1u);
    ASSERT_EQ(::ftruncate(staging_fd, off_t(4 * MiB)), 0);

    // The client tries a refused ranged GET twice: every GET is refused.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").key_prefix("b").number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(read(fs, ino, w, 10, off_t(MiB)), "<error " + std::to_string(-EACCES) + ">");
    EXPECT_EQ(log.count(ALOG_ERROR, "read clean chunk from zel failed, nodeid " + node + ", off 1048576, r -13"), 1u);
    ASSERT_EQ(zelsim->clear_faults(), 200);
    EXPECT_EQ(fs.release(ino, w), 0);
}

// Every refill of a clean file checks that the store still holds the
// version the reader expects; the handle tries once more with the file's
// current path before it gives up.
TEST_F(RandomWriteReaderTest, CachedRefillsOfACleanFileCheckTheVersion) {
    TreeFs& fs = make_reading(true, 0);
    const std::string first = byte_pattern(3 * MiB, 1), second = byte_pattern(3 * MiB, 2);

    // Another client's put: the ETag differs on both tries.
    put("p", first);
    uint64_t ino = nodeid(kRoot, "p");
    uint64_t fh = open(fs, ino, O_RDONLY);
    put("p", second);
    EXPECT_EQ(read(fs, ino, fh, 4096, 0), "<error " + std::to_string(-EIO) + ">");
    EXPECT_GE(log.count(ALOG_WARN, "verified refill etag mismatch, path /p, expected etag "), 2u);
    // Once the file's attributes are refreshed the reader adopts the new
    // version, and reads it.
    struct stat st {};
    ASSERT_EQ(fs.getattr(ino, &st), 0);
    EXPECT_TRUE(read(fs, ino, fh, 4096, 0) == second.substr(0, 4096));
    EXPECT_EQ(fs.release(ino, fh), 0);

    // A deleted key: not found on both tries.
    put("d", first);
    ino = nodeid(kRoot, "d");
    fh = open(fs, ino, O_RDONLY);
    ASSERT_TRUE(remove("d"));
    EXPECT_EQ(read(fs, ino, fh, 4096, 0), "<error " + std::to_string(-ENOENT) + ">");
    // Read-ahead of the same file logs it too.
    EXPECT_GE(log.count(ALOG_WARN, "verified refill got -ENOENT, anchored path may be stale, path /d, nodeid " +
                                       std::to_string(ino)),
              2u);
    EXPECT_EQ(fs.release(ino, fh), 0);

    // A renamed file: the handle follows the move before it reads, and the
    // copy's new ETag is no mismatch.
    put("a", first);
    ino = nodeid(kRoot, "a");
    fh = open(fs, ino, O_RDONLY);
    ASSERT_EQ(fs.rename(kRoot, "a", kRoot, "a2", 0), 0);
    EXPECT_TRUE(read(fs, ino, fh, 4096, MiB) == first.substr(MiB, 4096));
    EXPECT_EQ(log.count(ALOG_WARN, "verified refill got -ENOENT, anchored path may be stale, path /a, nodeid " +
                                       std::to_string(ino)),
              0u);
    EXPECT_EQ(reinterpret_cast<ZelFileHandle*>(fh)->reader()->get_path(), "/a2");
    EXPECT_EQ(fs.release(ino, fh), 0);
}

}  // namespace
}  // namespace ZelFileSystem
