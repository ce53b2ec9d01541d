// The file-system object: what its constructor derives from the options,
// statfs, the bucket check of init, and store calls that run on a background
// executor while the caller waits.

#include "src/fs/zelfs.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "keltan/executor.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "src/common/bg_vcpu_env.h"
#include "src/common/zelfs_log.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/store_env_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

constexpr uint64_t MiB = 1 << 20;

TEST(ZelFsConstructionTest, DerivedLimitsFollowTheOptions) {
    struct Case {
        const char* name;
        int32_t prefetch_chunks;
        uint32_t prefetch_concurrency;
        uint64_t upload_buffer_size;
        uint64_t random_write_chunk_size;
        uint32_t want_concurrency;
        int32_t want_per_file;
        uint64_t want_window;
        uint64_t want_part_size;
        bool want_read_pool;
    };
    // In the first row 9 chunks allow 9 / 3 = 3 concurrent prefetches, and 3 times 8 MiB gives the
    // 24 MiB window. In the second, 2 / 3 rounds down to 0 and is raised to 1. With automatic
    // chunks 256 stays, but one file gets 64, so its window is 64 times 8 MiB. The part size is
    // the upload buffer rounded up to a whole number of random-write chunks: 8 MiB with 3 MiB
    // chunks gives 9, and 5 with 2 gives 6.
    const std::vector<Case> cases = {
        {"9 chunks cap the concurrency at 3", 9, 256, 8 * MiB, 3 * MiB, 3, 3, 24 * MiB, 9 * MiB, true},
        {"2 chunks still leave 1", 2, 256, 8 * MiB, 2 * MiB, 1, 1, 8 * MiB, 8 * MiB, true},
        {"auto chunks keep the concurrency", 0, 256, 8 * MiB, 2 * MiB, 256, 64, 512 * MiB, 8 * MiB, true},
        {"no prefetch, no read pool", 0, 0, 5 * MiB, 2 * MiB, 0, 0, 0, 6 * MiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed before the file system is built, because the reset line is logged by the
        // constructor.
        CaptureLogOutput capture;
        testing::ScopedProgramLog scoped{&capture};
        ZelFsOptions o;
        o.prefetch_chunks = c.prefetch_chunks;
        o.prefetch_concurrency = c.prefetch_concurrency;
        o.upload_buffer_size = c.upload_buffer_size;
        o.random_write_chunk_size = c.random_write_chunk_size;
        TreeFs fs(o);
        EXPECT_EQ(fs.options().prefetch_concurrency, c.want_concurrency);
        // The semaphore must start from the reduced concurrency, not from the one asked for.
        EXPECT_EQ(fs.prefetch_sem()->count.load(), c.want_concurrency);
        EXPECT_EQ(fs.options().prefetch_concurrency_per_file, c.want_per_file);
        EXPECT_EQ(fs.prefetch_window(), c.want_window);
        EXPECT_EQ(fs.prefetch_window_cap(), 2 * c.want_window);
        EXPECT_EQ(fs.random_write_part_size(), c.want_part_size);
        EXPECT_EQ(fs.read_pool() != nullptr, c.want_read_pool);
        // The pool's blocks keep the plain buffer size: 8 MiB in the first row, although the part
        // size there is 9 MiB.
        EXPECT_EQ(fs.write_pool()->block_size(), c.upload_buffer_size);
        // Only the first two rows lower the concurrency, from 256 to 3 and to 1, and log one line
        // each; the other two must log nothing.
        const bool reset = c.want_concurrency != c.prefetch_concurrency;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), reset ? 1u : 0u);
        if (reset) {
            EXPECT_TRUE(lines[0].text.ends_with("reset prefetch_concurrency with prefetch_chunks " +
                                                std::to_string(c.prefetch_chunks) + ", from " +
                                                std::to_string(c.prefetch_concurrency) + " to " +
                                                std::to_string(c.want_concurrency) + "\n"))
                << lines[0].text;
        }
    }
}

TEST(ZelFsConstructionTest, WriterModeAndCachesComeFromTheOptions) {
    struct Case {
        const char* name;
        bool appendable;
        const char* temp_dir;
        uint64_t max_inode_cache_count, attr_timeout, negative_timeout, negative_size;
        ZelFs::WriterMode mode;
        bool staged, negative;
    };
    // Each cache needs both of its settings to be nonzero. By default the inode count of 0 and the
    // negative timeout of 0 switch them off. In the last row an attribute timeout of 0 cancels a
    // count of 10, and a negative size of 0 cancels a timeout of 5. That row also sets both write
    // options, and the staging directory decides the mode.
    const std::vector<Case> cases = {
        {"defaults: both caches off", false, "", 0, 60, 0, 10000, ZelFs::WRITER_STREAMING, false, false},
        {"appendable, both caches", true, "", 10, 60, 5, 10, ZelFs::WRITER_APPENDABLE, true, true},
        {"staging wins, zero halves", true, "/tmp/staging", 10, 0, 5, 0, ZelFs::WRITER_RANDOM, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o;
        o.enable_appendable_object = c.appendable;
        o.temp_dir = c.temp_dir;
        o.max_inode_cache_count = c.max_inode_cache_count;
        o.attr_timeout = c.attr_timeout;
        o.zel_negative_cache_timeout = c.negative_timeout;
        o.zel_negative_cache_size = c.negative_size;
        TreeFs fs(o);
        EXPECT_EQ(fs.writer_mode(), c.mode);
        EXPECT_EQ(fs.staged_cache() != nullptr, c.staged);
        EXPECT_EQ(fs.negative_cache() != nullptr, c.negative);
    }
}

TEST(ZelFsConstructionTest, StatfsReportsFixedNumbersWithoutAStore) {
    TreeFs fs;
    struct statvfs st;
    // Filled with ones so that the fields expected to be 0, f_fsid and f_flag, pass only if statfs
    // writes them.
    memset(&st, 0xff, sizeof(st));
    ASSERT_EQ(fs.statfs(&st), 0);
    EXPECT_EQ(st.f_bsize, 8192u);
    EXPECT_EQ(st.f_frsize, 8192u);
    // This is 2^51 - 1 blocks; times the 8192-byte block it makes 2^64 - 8192 bytes, which still
    // fits in 64 bits.
    EXPECT_EQ(st.f_blocks, 2251799813685247u);
    EXPECT_EQ(st.f_bfree, 2251799813685247u);
    EXPECT_EQ(st.f_bavail, 2251799813685247u);
    EXPECT_EQ(st.f_files, 18014398509481983u);
    EXPECT_EQ(st.f_ffree, 18014398509481983u);
    EXPECT_EQ(st.f_favail, 18014398509481983u);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_fsid, 0u);
    EXPECT_EQ(st.f_flag, 0u);
}

TEST(ZelFsConstructionTest, DestructorWithoutInitFreesTheRootAndTheTree) {
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    {
        // The inner scope ends the file system while the capture is still installed, so the
        // destructor's line is caught. The 3 inodes are the root, d and f.
        TreeFs fs;
        fs.add(fs.add(fs.root(), "d", INODE_DIR), "f", INODE_FILE);
    }
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with("Remained inodes number: 3\n")) << lines[0].text;
}

using testing::StoreEnv;

TEST(ZelFsInitTest, BucketCheckResultAndTimingLine) {
    struct Case {
        const char* name;
        int check_errno;
        std::vector<std::string> tail;  // after the timing line
    };
    const std::vector<Case> cases = {
        {"existing bucket", 0, {}},
        {"missing bucket", ENOENT, {"fail to check bucket with error -2"}},
        {"refused", EACCES, {"fail to check bucket with error -13"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreEnv env(2);
        // Both stores get the same answer because the test does not fix which of them init asks.
        for (auto* s : env.stores) s->check_errno = c.check_errno;
        TreeFs fs({}, env.env());
        CaptureLogOutput capture;
        testing::ScopedProgramLog scoped{&capture};
        EXPECT_EQ(fs.init(), -c.check_errno);
        // The background threads that init starts log lines of their own.
        std::vector<CaptureLogOutput::Line> lines;
        for (const auto& line : capture.lines()) {
            if (line.text.find("bucket") != std::string::npos) lines.push_back(line);
        }
        // The timing line comes first and is logged for a failed check too, so success gives one
        // line and a failure two.
        ASSERT_EQ(lines.size(), 1 + c.tail.size());
        EXPECT_NE(lines[0].text.find("[MountTiming] bucket validation completed in "), std::string::npos);
        EXPECT_EQ(lines[0].level, ALOG_INFO);
        for (size_t i = 0; i < c.tail.size(); ++i) {
            EXPECT_TRUE(lines[1 + i].text.ends_with(c.tail[i] + "\n")) << lines[1 + i].text;
            EXPECT_EQ(lines[1 + i].level, ALOG_ERROR);
        }
        // The sums and the "or" accept either store, but the bucket must be checked exactly once,
        // not once per store.
        EXPECT_EQ(env.stores[0]->bucket_checks + env.stores[1]->bucket_checks, 1);
        EXPECT_TRUE(env.stores[0]->may_create || env.stores[1]->may_create);
    }
}

TEST(ZelFsInitTest, HdfsRootAndStagedCacheRefusal) {
    StoreEnv env(1);
    ZelFsOptions o = TreeFs::hdfs();
    // The root belongs to the mount's owner.
    o.uid = 1234;
    o.gid = 5678;
    {
        // Scoped so that this file system is gone before a second one is built on the same store
        // environment.
        TreeFs fs(o, env.env());
        ASSERT_EQ(fs.init(), 0);
        struct stat st {};
        ASSERT_EQ(fs.getattr(kMountPointNodeId, &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_blksize, 512);
        // The HDFS store is called on the calling thread.
        EXPECT_EQ(env.stores[0]->foreign_calls, 1);
    }
    // A nonzero count asks for the staged cache, which an HDFS mount refuses. The constructor
    // cannot return an error, so the refusal appears at init.
    o.max_inode_cache_count = 5;
    TreeFs fs(o, env.env());
    EXPECT_EQ(fs.init(), -EINVAL);
    // The block size is a static shared by the whole process, so it is put back for the tests that
    // run after this one.
    Attribute::DEFAULT_BLKSIZE = 4096;
}

TEST(ZelFsOffloadTest, StoreCallsRunOnTheExecutorsRoundRobinWithTheirErrno) {
    StoreEnv env(3);
    TreeFs fs({}, env.env());
    // Six calls are two full turns over the three stores, so the picks below start again at store
    // 0; five calls would make them start at 2.
    for (int i = 0; i < 6; ++i) {
        // Cleared so that an EACCES left by an odd round cannot reach the next even one, and an
        // odd round's value has to come from call_store.
        errno = 0;
        const int expected = i % 2 ? -EACCES : 7;
        // errno belongs to a thread, so the value set on the executor has to be carried back to
        // the caller. Capturing locals by reference works because call_store waits for the result.
        const int r = fs.call_store([&](IObjStore*) {
            errno = i % 2 ? EACCES : 0;
            return expected;
        });
        EXPECT_EQ(r, expected);
        EXPECT_EQ(errno, i % 2 ? EACCES : 0);
    }
    std::vector<int> picks;
    for (int i = 0; i < 3; ++i) {
        picks.push_back(fs.call_store([&](IObjStore* s) {
            // A store must be called on the same vcpu it was built on, whichever thread asked for
            // the call.
            EXPECT_EQ(keltan::CURRENT->vcpu, static_cast<testing::CountingStore*>(s)->built_on);
            return static_cast<testing::CountingStore*>(s)->index;
        }));
    }
    EXPECT_EQ(picks, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace ZelFileSystem
