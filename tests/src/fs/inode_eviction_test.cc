// The eviction pass: which entries it picks, in which order it hands them
// on, how the staged cache goes first, and how a kernel without reverse
// notifications ends it; then eviction on a real mount of the emulator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "src/fs/zelfs.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/process_end.h"

namespace ZelFileSystem {
namespace {

using testing::FsLogCapture;
using testing::TreeFs;
using zelfs::testing::FuseMount;
using zelfs::testing::wait_until;

// Records what the pass hands on and answers `answer`.
struct Recorder {
    std::vector<uint64_t> nodeids;
    std::vector<DentryView> views;  // names valid only during the call
    std::vector<std::string> names;
    int answer = 0;

    ZelFs::DentryCallback callback() {
        return [this](const DentryView& v) {
            nodeids.push_back(v.nodeid);
            names.emplace_back(v.name);
            views.push_back(v);
            return answer;
        };
    }
};

// Nodeids in creation order:
//   2 f1, 3 f2, 4 f3 (files in the root), 5 e (empty directory),
//   6 d1 (holding 7 f4), 8 d2 (holding 9 f5)   -- 9 inodes with the root.
struct MixedTree {
    explicit MixedTree(TreeFs& fs) {
        Inode* root = fs.root();
        fs.add(root, "f1", INODE_FILE);
        fs.add(root, "f2", INODE_FILE);
        fs.add(root, "f3", INODE_SYMLINK);
        fs.add(root, "e", INODE_DIR);
        Inode* d1 = fs.add(root, "d1", INODE_DIR);
        fs.add(d1, "f4", INODE_FILE);
        Inode* d2 = fs.add(root, "d2", INODE_DIR);
        fs.add(d2, "f5", INODE_FILE);
    }
};

TEST(InodeEvictionTest, PicksFilesThenEmptyThenNonEmptyDirectoriesAndNotifiesLeastEvictableFirst) {
    struct Case {
        uint64_t limit;
        std::vector<uint64_t> want;  // in the order of the callbacks
    };
    const std::vector<Case> cases = {
        // The scan ends early once the chosen set holds no non-empty directory.
        {7, {3, 2}},
        {3, {5, 9, 7, 4, 3, 2}},
        // Of two non-empty directories the newer goes first (it is notified last).
        {2, {8, 5, 9, 7, 4, 3, 2}},
        {1, {6, 8, 5, 9, 7, 4, 3, 2}},
        // The root is never a candidate.
        {0, {6, 8, 5, 9, 7, 4, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        TreeFs fs;
        MixedTree tree(fs);
        FsLogCapture log;
        Recorder rec;
        EXPECT_EQ(fs.for_each_evictable_inodes(c.limit, rec.callback()), 0);
        EXPECT_EQ(rec.nodeids, c.want);
        EXPECT_EQ(log.count("drop_cached_inodes scan cost "), 1u);
        EXPECT_EQ(log.count("reclaim_count: " + std::to_string(9 - c.limit)), 1u);
        // The kernel learns the entry by its parent and name.
        const auto f4 = std::find(rec.nodeids.begin(), rec.nodeids.end(), 7u);
        if (f4 != rec.nodeids.end()) {
            const size_t i = f4 - rec.nodeids.begin();
            EXPECT_EQ(rec.views[i].parent_nodeid, 6u);
            EXPECT_EQ(rec.names[i], "f4");
        }
    }
}

TEST(InodeEvictionTest, AtOrBelowTheLimitNothingIsHandedOn) {
    for (uint64_t limit : {9u, 10u}) {
        TreeFs fs;
        MixedTree tree(fs);
        FsLogCapture log;
        Recorder rec;
        EXPECT_EQ(fs.for_each_evictable_inodes(limit, rec.callback()), 0);
        EXPECT_TRUE(rec.nodeids.empty());
        EXPECT_EQ(log.count("drop_cached_inodes"), 0u);
    }
    TreeFs only_root;
    Recorder rec;
    EXPECT_EQ(only_root.for_each_evictable_inodes(0, rec.callback()), 0);
    EXPECT_TRUE(rec.nodeids.empty());
}

TEST(InodeEvictionTest, StagedEntriesGoFirstOldestFirst) {
    struct Case {
        const char* name;
        uint64_t limit;
        size_t staged;
        size_t want_staged_left;
        std::vector<uint64_t> want_notified;
        size_t want_staged_lines;
    };
    // Live inodes: the root and two files (3).
    const std::vector<Case> cases = {
        {"live plus staged exactly at the limit", 5, 2, 2, {}, 0},
        {"one staged entry too many", 5, 3, 2, {}, 1},
        {"live at the limit: the staged cache empties, nobody is notified", 3, 3, 0, {}, 1},
        {"live above the limit: the staged cache empties, then files", 2, 3, 0, {2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o;
        o.max_inode_cache_count = 100;
        o.attr_timeout = 60;
        TreeFs fs(o);
        fs.add(fs.root(), "f1", INODE_FILE);
        fs.add(fs.root(), "f2", INODE_FILE);
        for (size_t i = 0; i < c.staged; ++i) {
            auto entry = std::make_unique<StagedInodeCache::CacheEntry>();
            entry->nodeid = 100 + i;
            entry->attr_time = time(nullptr);
            fs.staged_cache()->put(1, "s" + std::to_string(i), std::move(entry));
        }
        FsLogCapture log;
        Recorder rec;
        EXPECT_EQ(fs.for_each_evictable_inodes(c.limit, rec.callback()), 0);
        EXPECT_EQ(fs.staged_cache()->size(), c.want_staged_left);
        EXPECT_EQ(rec.nodeids, c.want_notified);
        EXPECT_EQ(log.count("staged node, costed: "), c.want_staged_lines);
        if (c.want_staged_left == 2 && c.staged == 3) {
            EXPECT_FALSE(fs.staged_cache()->probe(1, "s0"));
            EXPECT_TRUE(fs.staged_cache()->probe(1, "s2"));
        }
        EXPECT_EQ(log.count("drop_cached_inodes"), c.want_notified.size() ? 1u : 0u);
    }
}

TEST(InodeEvictionTest, NoSupportOrAGoneDeviceEndsThePassOtherErrorsDoNot) {
    for (int answer : {-ENOSYS, -EBADF, -EIO}) {
        SCOPED_TRACE(answer);
        TreeFs fs;
        MixedTree tree(fs);
        FsLogCapture log;
        Recorder rec;
        rec.answer = answer;
        const bool ends = answer != -EIO;
        EXPECT_EQ(fs.for_each_evictable_inodes(1, rec.callback()), ends ? answer : 0);
        EXPECT_EQ(rec.nodeids.size(), ends ? 1u : 8u);
        EXPECT_EQ(log.count("drop_cached_inodes"), ends ? 0u : 1u);
    }
}

TEST(InodeEvictionTest, WithoutSessionTheKernelIsNotAsked) {
    TreeFs fs;
    const std::string name = "f";
    EXPECT_EQ(fs.reverse_invalidate_kernel_entry({1, 2, name}), -ENOTCONN);
}

// A bucket of `files` objects "f0", "f1", ... and a started file system over it.
class InodeEvictionMountTest : public testing::ZelsimFsTest {
protected:
    TreeFs& started_fs(ZelFsOptions o, int files) {
        for (int i = 0; i < files; ++i) put(name(i));
        o.enable_admin_server = false;
        TreeFs& fs = make_fs(o);
        EXPECT_EQ(fs.init(), 0);
        return fs;
    }
    static std::string name(int i) { return "f" + std::to_string(i); }
    // Each file once through the mount: one kernel entry and one inode each.
    static void stat_all(const FuseMount& mnt, int files) {
        struct stat st;
        for (int i = 0; i < files; ++i) ASSERT_EQ(::stat(mnt.path(name(i)).c_str(), &st), 0) << i;
    }
};

TEST_F(InodeEvictionMountTest, LiveInodesFallBackToTheThresholdAfterManyStats) {
    constexpr int kFiles = 500;
    ZelFsOptions o;
    o.inode_cache_eviction_threshold = 100;
    o.inode_cache_eviction_interval_ms = 1000;
    TreeFs& fs = started_fs(o, kFiles);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    // Passes may already run while the stats go on (a slow machine takes more
    // than an interval for them), so only the end state is checked.
    stat_all(mnt, kFiles);
    // The kernel forgets the dropped entries soon after a pass; a few may
    // come back meanwhile from other lookups, hence the margin.
    EXPECT_TRUE(wait_until([&] { return fs.inode_count() <= 110; }, 60)) << fs.inode_count();
    EXPECT_TRUE(wait_until([&] { return log.count(ALOG_INFO, "drop_cached_inodes scan cost ") >= 1; }, 10));
    // What was dropped is still there for the next lookup.
    struct stat st;
    EXPECT_EQ(::stat(mnt.path("f0").c_str(), &st), 0);
}

TEST_F(InodeEvictionMountTest, DefaultsNeverEvict) {
    TreeFs& fs = started_fs({}, 20);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    // Each file is held (O_PATH: a lookup, no open), so that the kernel cannot
    // forget it when something else on the machine drops the kernel's caches
    // or memory runs short: only the file system could drop these inodes.
    struct Held {
        std::vector<int> fds;
        ~Held() {
            for (int fd : fds) ::close(fd);
        }
    } held;
    for (int i = 0; i < 20; ++i) {
        held.fds.push_back(::open(mnt.path(name(i)).c_str(), O_PATH));
        ASSERT_GE(held.fds.back(), 0) << i;
    }
    fs.stop_background_threads();
    EXPECT_EQ(fs.inode_count(), 21u);
    EXPECT_EQ(log.count(ALOG_INFO, "drop_cached_inodes"), 0u);
}

}  // namespace
}  // namespace ZelFileSystem
