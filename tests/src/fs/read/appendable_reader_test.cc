// Reads of files written as appendable objects while they are being written,
// through real file handles over zelsim: what comes from the store, what from
// the writer's buffer, and what a failed or immutable writer leaves to the
// store; with the data cache on, what the cache serves of a file that grows
// or is written anew.

#include "src/fs/read/zel_appendable_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/fs/read/disk_cache.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/read/zel_reader.h"
#include "tests/src/fs/read/disk_cache_fixture.h"
#include "tests/src/fs/seq_writer_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::MiB;
using zelfs::testing::FaultRule;

constexpr uint64_t B = MiB;

class AppendableReaderTest : public testing::SeqWriterTest {
protected:
    void SetUp() override {
        SeqWriterTest::SetUp();
        ZelFsOptions o;
        o.enable_appendable_object = true;
        make(B, true, o);
    }
    void TearDown() override {
        close_all();
        SeqWriterTest::TearDown();
    }
    void close_all() {
        for (IFileHandleFuseLL* h : handles_) {
            {
                std::unique_lock lock(h->get_inode()->rwlock);
                h->close();
            }
            h->release();
        }
        handles_.clear();
    }
    IFileHandleFuseLL* open(FileInode* inode, int flags) {
        IFileHandleFuseLL* h = create_zel_file_handle(fs, "/" + inode->name, inode, flags);
        EXPECT_EQ(h->open(), 0);
        handles_.push_back(h);
        return h;
    }
    static ssize_t write_all(IFileHandleFuseLL* h, const std::string& data, off_t at) {
        for (size_t done = 0; done < data.size();) {
            const size_t n = std::min<size_t>(MiB, data.size() - done);
            const ssize_t r = h->pwrite(data.data() + done, n, at + off_t(done));
            if (r < 0) return r;
            done += size_t(r);
        }
        return ssize_t(data.size());
    }
    // The bytes a read of [offset, offset + count) gives, or the error.
    static std::string read(IFileHandleFuseLL* h, uint64_t offset, uint64_t count) {
        std::string out(count, '\0');
        const ssize_t r = h->pread(out.data(), count, off_t(offset));
        if (r < 0) return "<error " + std::to_string(r) + ">";
        out.resize(size_t(r));
        return out;
    }
    static std::string range(uint64_t from, uint64_t to) {
        return "GET " + std::to_string(from) + "-" + std::to_string(to - 1);
    }

    struct Read {
        const char* name;
        uint64_t offset, count;
        std::vector<std::string> want;  // the requests
    };
    // Each read gives the file's bytes of its range, cut at the file's end,
    // with exactly the requests listed.
    void check_reads(IFileHandleFuseLL* h, const std::string& file, const std::vector<Read>& reads) {
        for (const auto& c : reads) {
            SCOPED_TRACE(c.name);
            const size_t from = mark();
            const std::string got = read(h, c.offset, c.count);
            const std::string want = c.offset >= file.size() ? "" : file.substr(c.offset, c.count);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            EXPECT_EQ(requests_since(from), c.want);
        }
    }

    // The ETag the store gives the object now.
    std::string etag_of(const std::string& key) {
        struct stat st {};
        std::string etag;
        EXPECT_EQ(fs->call_store([&](IObjStore* store) { return store->stat("/" + key, &st, &etag); }), 0);
        return etag;
    }
    // An appendable object put behind the file system's back, and its inode
    // as a lookup leaves it.
    FileInode* appendable_object(const std::string& name, const std::string& data) {
        ZelStore* store = make_store(options("", true));
        iovec iov{const_cast<char*>(data.data()), data.size()};
        EXPECT_GE(on([&] { return store->append_object("/" + name, &iov, 1, 0, nullptr, false); }), 0);
        FileInode* inode = file(name, int64_t(data.size()));
        inode->etag = etag_of(name);
        return inode;
    }

    // A new file of 2.5 buffers written through one handle and open on
    // another: the first two buffers are in the store, the last half only in
    // the writer's buffer.
    struct BeingWritten {
        FileInode* inode;
        IFileHandleFuseLL* writer;
        IFileHandleFuseLL* reader;
        std::string data;
    };
    BeingWritten new_file_being_written(const std::string& name) {
        FileInode* inode = file(name);
        BeingWritten f{inode, open(inode, O_RDWR | O_CREAT), open(inode, O_RDONLY), byte_pattern(2 * B + B / 2, 1)};
        EXPECT_EQ(write_all(f.writer, f.data, 0), ssize_t(f.data.size()));
        EXPECT_TRUE(inode->dirty);
        return f;
    }

    std::vector<IFileHandleFuseLL*> handles_;
};

// The same reads through the file's data cache, in read blocks of half a
// buffer, which a miss refills whole.
class AppendableCachedReaderTest : public AppendableReaderTest {
protected:
    static constexpr uint64_t kBlock = B / 2;

    void SetUp() override {
        SeqWriterTest::SetUp();
        ZelFsOptions o;
        o.enable_appendable_object = true;
        o.read_block_size = kBlock;
        make(B, true, o, true);
    }
};

TEST_F(AppendableReaderTest, ReadsSplitBetweenTheStoreAndTheWritersBuffer) {
    const auto [inode, w, r, data] = new_file_being_written("new");
    const uint64_t k = 1024;
    const std::vector<Read> reads = {
        {"across the stored end", 2 * B - 128 * k, 256 * k, {range(2 * B - 128 * k, 2 * B)}},
        {"inside the stored prefix", B + B / 4, B / 4, {range(B + B / 4, B + B / 2)}},
        {"only the buffer", 2 * B + 100 * k, 200 * k, {}},
        {"over the file's end", 2 * B + 400 * k, 200 * k, {}},
        {"at the file's end", 2 * B + B / 2, 10, {}},
        {"from two stored buffers on", B / 2, 2 * B, {range(B / 2, B), range(B, 2 * B)}},
    };
    check_reads(r, data, reads);
    // The writing handle reads its own unflushed bytes the same way.
    check_reads(w, data, {reads[0]});

    ASSERT_EQ(w->fsync(), 0);
    EXPECT_FALSE(inode->dirty);
    check_reads(r, data, {{"after the flush", 2 * B, B / 2, {range(2 * B, 2 * B + B / 2)}}});
}

// An appendable object continued at 1.25 buffers: the head of the writer's
// window is in the store, so a read inside the window takes it from there.
TEST_F(AppendableReaderTest, StoredHeadOfTheWritersWindowComesFromTheStore) {
    const std::string old = byte_pattern(B + B / 4, 1), more = byte_pattern(B / 2, 2);
    FileInode* inode = appendable_object("cont", old);
    IFileHandleFuseLL* w = open(inode, O_WRONLY);
    IFileHandleFuseLL* r = open(inode, O_RDONLY);
    ASSERT_EQ(write_all(w, more, off_t(old.size())), ssize_t(more.size()));
    const uint64_t k = 1024;
    check_reads(r, old + more,
                {
                    {"inside the window", B + 100 * k, 300 * k, {range(B + 100 * k, B + B / 4)}},
                    {"from the previous buffer on", B - 100 * k, 700 * k,
                     {range(B - 100 * k, B), range(B, B + B / 4)}},
                    {"only the stored head", B + 10, 100, {range(B + 10, B + 110)}},
                    {"only the writer's bytes", B + B / 2, 100, {}},
                });
}

TEST_F(AppendableReaderTest, FailedStoreReadOfTheStoredPartIsReturned) {
    FileInode* inode = file("broken");
    IFileHandleFuseLL* w = open(inode, O_WRONLY | O_CREAT);
    IFileHandleFuseLL* r = open(inode, O_RDONLY);
    ASSERT_EQ(write_all(w, byte_pattern(B + 10), 0), ssize_t(B + 10));
    // Every GET fails: the client tries a refused ranged GET twice.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").key_prefix("broken").number("status", 403)
                                    .text("code", "AccessDenied")),
              200);
    EXPECT_EQ(read(r, B - 10, 20), "<error " + std::to_string(-EACCES) + ">");
    EXPECT_TRUE(logged("read /broken clean range failed, read : -13, expectRead : 10, remote_size : 1048576, "
                       "offset : 1048566"));
}

// A writer whose append failed holds no bytes that a read may use: every
// read goes to the store, bounded by the file's size.
TEST_F(AppendableReaderTest, ImmutableWriterLeavesReadsToTheStore) {
    FileInode* inode = file("stuck");
    IFileHandleFuseLL* w = open(inode, O_WRONLY | O_CREAT);
    IFileHandleFuseLL* r = open(inode, O_RDONLY);
    const std::string first = byte_pattern(B, 1);
    ASSERT_EQ(write_all(w, first, 0), ssize_t(B));
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("POST").key_prefix("stuck").number("status", 403)
                                    .text("code", "AccessDenied")),
              200);
    EXPECT_EQ(write_all(w, byte_pattern(B, 2), off_t(B)), -EACCES);
    ASSERT_TRUE(inode->dirty);
    const size_t from = mark();
    EXPECT_TRUE(read(r, B - 10, 10) == first.substr(B - 10));
    EXPECT_EQ(requests_since(from), std::vector<std::string>{range(B - 10, B)});
}

TEST_F(AppendableCachedReaderTest, TheFactoryGivesAppendableFilesTheCachedReader) {
    FileInode* inode = file("f");
    EXPECT_NE(dynamic_cast<ZelAppendableCachedReader*>(create_zel_reader(fs, "/f", inode, true).get()), nullptr);
}

// The first read from the start fetches the stored part whole, as a small
// file's is, but not a byte beyond; later reads take the stored part from the
// cache and the rest from the writer's buffer. After the flush a miss refills
// whole blocks.
TEST_F(AppendableCachedReaderTest, ReadsSplitBetweenTheCacheAndTheWritersBuffer) {
    const auto [inode, w, r, data] = new_file_being_written("new");
    const uint64_t k = 1024;
    check_reads(r, data,
                {
                    {"from the start", 0, 100, {range(0, 2 * B)}},
                    {"across the stored end", 2 * B - 128 * k, 256 * k, {}},
                    {"inside the stored prefix", B + 10, 100, {}},
                    {"only the buffer", 2 * B + 100 * k, 200 * k, {}},
                    {"over the file's end", 2 * B + 400 * k, 200 * k, {}},
                    {"at the file's end", 2 * B + B / 2, 10, {}},
                });

    ASSERT_EQ(w->fsync(), 0);
    ASSERT_FALSE(inode->dirty);
    check_reads(r, data,
                {
                    {"after the flush", 2 * B + 100 * k, 100 * k, {range(2 * B, 2 * B + kBlock)}},
                    {"the same again", 2 * B + 100 * k, 100 * k, {}},
                });
}

// A block cached while the store held only its head is refilled once the
// file has grown into it, not served short.
TEST_F(AppendableCachedReaderTest, ABlockCachedBeforeTheFileGrewIsRefilled) {
    const std::string old = byte_pattern(B + B / 4, 1), more = byte_pattern(B, 2);
    FileInode* inode = appendable_object("grow", old);
    IFileHandleFuseLL* w = open(inode, O_WRONLY);
    IFileHandleFuseLL* r = open(inode, O_RDONLY);
    const uint64_t k = 1024;
    ASSERT_EQ(write_all(w, more.substr(0, B / 2), off_t(old.size())), ssize_t(B / 2));
    check_reads(r, old + more.substr(0, B / 2),
                {{"the stored head of the window and the writer's bytes", B + 100 * k, 300 * k,
                  {range(B, B + B / 4)}}});
    // The buffer fills and goes to the store: it now holds two buffers.
    ASSERT_EQ(write_all(w, more.substr(B / 2), off_t(old.size() + B / 2)), ssize_t(B / 2));
    check_reads(r, old + more,
                {
                    {"the grown part of the block", B + 300 * k, 100 * k, {range(B, B + kBlock)}},
                    {"the whole block, cached", B, kBlock, {}},
                });
}

// A file truncated and written anew while a reader holds the old object's
// bytes in its cache: the reader gets the new bytes.
TEST_F(AppendableCachedReaderTest, AFileWrittenAnewIsNotReadFromTheOldObjectsCache) {
    testing::TmpfsMount tmpfs;
    ASSERT_TRUE(tmpfs.mounted());
    const std::string old = byte_pattern(2 * B, 1), fresh = byte_pattern(B + B / 2, 2);
    // Over a disk cache the new object, which has no ETag yet, has no cache
    // file: its reads go around the cache.
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk cache" : "memory cache");
        std::unique_ptr<BGVCpuDiskCacheEnv> disk_env;
        const std::string name = disk ? "anew-disk" : "anew-memory";
        FileInode* inode = appendable_object(name, old);
        if (disk) {
            disk_env = testing::make_disk_cache_env(testing::kPsync);
            ASSERT_EQ(disk_env->init(testing::disk_cache_options(tmpfs / "cache", testing::kPsync)), 0);
            inode->data_cache = std::make_shared<DiskCache>(disk_env.get(), fs->read_pool());
        }
        IFileHandleFuseLL* r = open(inode, O_RDONLY);
        check_reads(r, old, {{"the old object", B / 2, 100, {range(B / 2, B)}}});

        IFileHandleFuseLL* w = open(inode, O_WRONLY | O_TRUNC);
        ASSERT_EQ(write_all(w, fresh, 0), ssize_t(fresh.size()));
        check_reads(r, fresh,
                    {
                        {"the new object's stored bytes", B / 2, 100,
                         {disk ? range(B / 2, B / 2 + 100) : range(B / 2, B)}},
                        {"and the writer's", B + 100, 100, {}},
                    });
        close_all();
        inode->data_cache.reset();  // before the disk cache's executors go
    }
}

}  // namespace
}  // namespace ZelFileSystem
