// Reads of an open file through the object-store handle and its direct
// reader against the emulator: bounded by the size seen under the lock, one
// ranged GET per read, store failures and objects that change underneath.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using zelfs::testing::FaultRule;

// Opens files against the emulated store and checks both what each pread returns and which GET
// requests it causes. open_file adds an inode and opens a handle on it, read turns the result into
// bytes or an error text, and release closes the handle and gives it back. Tests store objects
// with put, take a request_mark before reading and then list the requests made since. The inode's
// size and the stored object are set separately, so a test can let them disagree.
class DirectReadTest : public testing::ZelsimFsTest {
protected:
    void SetUp() override {
        ZelsimFsTest::SetUp();
        ZelFsOptions o;
        o.prefetch_concurrency = 0;  // no cached reader
        fs = &make_fs(o);
    }
    // A file inode of that name under the root, `size` bytes as the core saw
    // it, and a handle open on it for reading.
    IFileHandleFuseLL* open_file(std::string_view name, int64_t size) {
        auto* f = static_cast<FileInode*>(fs->add(fs->root(), name, INODE_FILE));
        f->size = size;
        IFileHandleFuseLL* h = create_zel_file_handle(fs, "/" + std::string(name), f, O_RDONLY);
        EXPECT_EQ(h->open(), 0);
        return h;
    }
    // What one read through the handle gives: the bytes, or "error N".
    static std::string read(IFileHandleFuseLL* h, size_t count, off_t offset) {
        // The buffer is as long as the request and is cut to the returned length below, so a short
        // read shows as a shorter string and a read at the end as an empty one.
        std::string out(count, '\0');
        const ssize_t r = h->pread(out.data(), count, offset);
        if (r < 0) return "error " + std::to_string(r);
        out.resize(size_t(r));
        return out;
    }
    static void release(IFileHandleFuseLL* h) {
        {
            // The inner scope drops the inode's lock before h->release(); only close runs with it
            // held.
            std::unique_lock lock(h->get_inode()->rwlock);
            EXPECT_EQ(h->close(), 0);
        }
        h->release();
    }

    testing::TreeFs* fs = nullptr;
};

TEST_F(DirectReadTest, ReadsAreCutAtTheSizeSeenUnderTheLockWithOneRangedGetEach) {
    const std::string data = byte_pattern(3000);
    put("f", data);
    IFileHandleFuseLL* h = open_file("f", 3000);
    PinnedRange out;
    // Cleared first, so that the ENOSYS checked below must come from this pin call.
    errno = 0;
    EXPECT_EQ(h->pin(0, 10, &out), -1);  // a direct reader pins nothing
    EXPECT_EQ(errno, ENOSYS);

    struct Case {
        int64_t inode_size;
        off_t offset;
        size_t count;
        size_t want;        // bytes from offset
        const char* range;  // of the one GET, or null for none
    };
    // A GET range names its last byte, so offset 2900 with count 200 is cut to 3000 - 2900 = 100
    // bytes and asks for 2900-2999.
    const std::vector<Case> cases = {
        {3000, 0, 100, 100, "bytes=0-99"},
        {3000, 2900, 200, 100, "bytes=2900-2999"},  // across the end
        {3000, 0, 3000, 3000, "bytes=0-2999"},
        {3000, 3000, 10, 0, nullptr},            // at the end
        {3000, 5000, 10, 0, nullptr},            // beyond it
        {1000, 900, 200, 100, "bytes=900-999"},  // the inode's size bounds it, not the object's
        {0, 0, 10, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inode_size) + " " + std::to_string(c.offset) + "+" + std::to_string(c.count));
        // The handle stays open and the object keeps its 3000 bytes; only the inode changes. Each
        // read therefore has to look at the size again, not use the one from open.
        h->get_inode()->size = c.inode_size;
        const size_t mark = request_mark();
        // The condition also keeps substr away from the case at offset 5000, where it would throw
        // because the start lies past the data.
        EXPECT_EQ(read(h, c.count, c.offset), c.want ? data.substr(size_t(c.offset), c.want) : "");
        const auto gets = requests_after(mark, "GET");
        // This must stop the test on a mismatch, because gets[0] is read next.
        ASSERT_EQ(gets.size(), c.range ? 1u : 0u);
        if (c.range) {
            EXPECT_EQ(gets[0].key, "f");
            EXPECT_EQ(gets[0].range, c.range);
        }
    }
    release(h);
}

TEST_F(DirectReadTest, StoreFailuresAreLoggedAndReturned) {
    struct Case {
        int status;
        const char* code;
        int want;
    };
    const std::vector<Case> cases = {
        {404, "NoSuchKey", -ENOENT},
        {403, "AccessDenied", -EACCES},
    };
    put("bad", byte_pattern(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The rule hits only GET requests for keys that start with "bad".
        ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").key_prefix("bad").number("status", c.status).text(
                      "code", c.code)),
                  200);
        IFileHandleFuseLL* h = open_file("bad", 100);
        EXPECT_EQ(read(h, 50, 10), "error " + std::to_string(c.want));
        EXPECT_EQ(log.count(ALOG_ERROR, "fail to read /bad from zel, offset:10, size:50, ret: " + std::to_string(c.want)),
                  1u);
        release(h);
        // Without this the 404 rule would still be in place when the second case expects its 403.
        zelsim->clear_faults();
    }
}

TEST_F(DirectReadTest, AnObjectReplacedOrDeletedBetweenReads) {
    put("f", byte_pattern(500, 1));
    IFileHandleFuseLL* h = open_file("f", 500);
    EXPECT_EQ(read(h, 100, 0), byte_pattern(500, 1).substr(0, 100));
    // Both versions have 500 bytes, so the inode's size still fits and only the content can tell
    // which one was read. The handle is not reopened.
    put("f", byte_pattern(500, 2));
    EXPECT_EQ(read(h, 100, 0), byte_pattern(500, 2).substr(0, 100));
    ASSERT_TRUE(remove("f"));
    // The inode still says 500 bytes, so the read is not cut to nothing and the store's answer
    // reaches the caller.
    EXPECT_EQ(read(h, 100, 0), "error " + std::to_string(-ENOENT));
    release(h);
}

// 256 KiB in chunks of 8 KiB make 32 chunks, which the 2 * 4 = 8 threads share, four chunks each.
constexpr size_t kSize = 256 * 1024, kChunk = 8192;
constexpr int kVcpus = 2, kThreadsPerVcpu = 4;

TEST_F(DirectReadTest, ManyKeltanThreadsReadOneHandleAtOnce) {
    const std::string data = byte_pattern(kSize);
    put("f", data);
    IFileHandleFuseLL* h = open_file("f", kSize);
    const size_t mark = request_mark();

    struct Job {
        IFileHandleFuseLL* h;
        const std::string* data;
        size_t first_chunk;
        std::atomic<int>* wrong;
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> vcpus;
    for (int v = 0; v < kVcpus; ++v) {
        // v is copied because the loop changes it while the thread runs. The rest is taken by
        // reference and outlives the threads, which are joined below.
        vcpus.emplace_back([&, v] {
            ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
            std::vector<Job> jobs;
            // All jobs are added before a thread gets the address of one, since a growing vector
            // would move them.
            for (int t = 0; t < kThreadsPerVcpu; ++t) {
                // For v = 1 and t = 2 the first chunk is 6, and the thread goes on with 14, 22 and
                // 30.
                jobs.push_back({h, &data, size_t(v * kThreadsPerVcpu + t), &wrong});
            }
            std::vector<keltan::join_handle*> joins;
            for (auto& job : jobs) {
                auto* th = keltan::thread_create(
                    [](void* arg) -> void* {
                        auto* j = static_cast<Job*>(arg);
                        // Each thread reads every eighth chunk from its own start.
                        for (size_t c = j->first_chunk; c * kChunk < kSize; c += kVcpus * kThreadsPerVcpu) {
                            // Asking for 100 bytes more than a chunk makes neighbouring reads
                            // overlap. The last one, at 253952, is cut from 8292 to the 8192 bytes
                            // left.
                            std::string buf(kChunk + 100, '\0');
                            const ssize_t r = j->h->pread(buf.data(), buf.size(), off_t(c * kChunk));
                            const size_t want = std::min(buf.size(), kSize - c * kChunk);
                            if (r != ssize_t(want) || buf.compare(0, want, *j->data, c * kChunk, want) != 0) {
                                ++*j->wrong;
                            }
                        }
                        return nullptr;
                    },
                    &job);
                joins.push_back(keltan::thread_enable_join(th));
            }
            // The threads use jobs, which lives in this lambda, so they must end before it does
            // and before keltan::fini.
            for (auto* j : joins) keltan::thread_join(j);
            EXPECT_EQ(keltan::fini(), 0);
        });
    }
    for (auto& t : vcpus) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each of the 32 preads makes one GET, so a read that was split, repeated or merged with
    // another would change the count.
    EXPECT_EQ(requests_after(mark, "GET").size(), kSize / kChunk);
    release(h);
}

}  // namespace
}  // namespace ZelFileSystem
