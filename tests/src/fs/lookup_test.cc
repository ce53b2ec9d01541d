// Name lookup over real stores and the emulator: what memory answers, what
// asks the store, and what the store's answers do to the inode tree and the
// caches.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FaultRule;

ZelFsOptions fs_options(uint64_t attr_timeout) {
    ZelFsOptions o;
    o.attr_timeout = attr_timeout;
    return o;
}

// With a negative cache whose entries hold `ttl` seconds.
ZelFsOptions with_negative_cache(uint64_t attr_timeout, uint64_t ttl) {
    ZelFsOptions o = fs_options(attr_timeout);
    o.zel_negative_cache_timeout = ttl;
    o.zel_negative_cache_size = 100;
    return o;
}

// Whether some captured line ends with `text`.
bool captured(CaptureLogOutput& capture, const std::string& text) {
    for (const auto& line : capture.texts()) {
        if (line.ends_with(text + "\n")) return true;
    }
    return false;
}

class LookupTest : public testing::ZelsimFsTest {
protected:
    // A file system with a staged inode cache and the object "f" looked up
    // once, with its nodeid and attributes.
    TreeFs& staged_fs_with_f(uint64_t* ino, struct stat* st = nullptr) {
        ZelFsOptions o = fs_options(60);
        o.max_inode_cache_count = 100;
        TreeFs& fs = make_fs(o);
        put("f", "abc");
        EXPECT_EQ(lookup(kMountPointNodeId, "f", ino, st), 0);
        return fs;
    }
};

TEST_F(LookupTest, NamesAndParentsRefusedBeforeAnyRequest) {
    TreeFs& fs = make_fs(fs_options(60));
    const std::string longest(255, 'n');
    put(longest);
    uint64_t ino = 0;
    struct stat st {};
    ASSERT_EQ(lookup(kMountPointNodeId, longest, &ino, &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    const size_t mark = request_mark();
    const size_t inodes = fs.inode_count();
    EXPECT_EQ(lookup(kMountPointNodeId, std::string(256, 'n')), -ENAMETOOLONG);
    EXPECT_EQ(lookup(12345, "x"), -ESTALE);  // no such parent
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_EQ(fs.inode_count(), inodes);
}

TEST_F(LookupTest, FreshAttributesComeFromMemoryExpiredOnesFromTheStore) {
    struct Case {
        uint64_t attr_timeout;
        size_t want_heads;  // over both lookups of the file
        int64_t want_size;  // after the object changed between them
    };
    for (const Case& c : {Case{60, 1, 5}, Case{0, 2, 6}}) {
        SCOPED_TRACE(c.attr_timeout);
        TreeFs& fs = make_fs(fs_options(c.attr_timeout));
        put("d/f", "hello");
        struct stat dst {};
        uint64_t d = 0;
        ASSERT_EQ(lookup(kMountPointNodeId, "d", &d, &dst), 0);
        EXPECT_TRUE(S_ISDIR(dst.st_mode));
        EXPECT_EQ(dst.st_size, 4096);
        // A key prefix has no time of its own: the inode's birth is its mtime.
        EXPECT_NEAR(double(dst.st_mtim.tv_sec), double(time(nullptr)), 5);

        const size_t mark = request_mark();
        uint64_t first = 0, second = 0;
        struct stat st {};
        ASSERT_EQ(lookup(d, "f", &first, &st), 0);
        EXPECT_EQ(st.st_size, 5);
        put("d/f", "hello!");
        ASSERT_EQ(lookup(d, "f", &second, &st), 0);
        EXPECT_EQ(first, second);
        EXPECT_EQ(st.st_size, c.want_size);
        EXPECT_EQ(requests_after(mark, "HEAD").size(), c.want_heads);
        auto* f = static_cast<FileInode*>(fs.find(first));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->lookup_cnt, 2u);
        EXPECT_EQ(f->data_changed, c.want_size == 6);
    }
}

TEST_F(LookupTest, ConcurrentLookupsOfANewNameShareOneInode) {
    TreeFs& fs = make_fs(fs_options(60));
    put("f", "abc");
    constexpr int kThreads = 8;
    std::vector<uint64_t> ids(kThreads);
    std::vector<int> results(kThreads);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] { results[i] = lookup(kMountPointNodeId, "f", &ids[i]); });
        }
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(ids[i], ids[0]);
    }
    ASSERT_NE(fs.find(ids[0]), nullptr);
    EXPECT_EQ(fs.find(ids[0])->lookup_cnt, uint64_t(kThreads));
    EXPECT_EQ(fs.inode_count(), 2u);  // the root and f
}

TEST_F(LookupTest, AnObjectReplacedByADirectoryGetsANewInode) {
    TreeFs& fs = make_fs(fs_options(0));
    put("f");
    const uint64_t old = nodeid(kMountPointNodeId, "f");
    ASSERT_TRUE(remove("f"));
    put("f/inner");

    CaptureLogOutput capture;
    {
        testing::ScopedProgramLog scoped{&capture};
        EXPECT_EQ(lookup(kMountPointNodeId, "f"), -ENOENT);
    }
    EXPECT_TRUE(captured(capture, "inode type changed for /f from file to dir"));
    EXPECT_TRUE(captured(capture, "[lookup] fail to stat from cloud. path /f with error -2"));
    ASSERT_NE(fs.find(old), nullptr);  // the kernel still holds it
    EXPECT_TRUE(fs.find(old)->stale);

    uint64_t now = 0;
    struct stat st {};
    ASSERT_EQ(lookup(kMountPointNodeId, "f", &now, &st), 0);
    EXPECT_NE(now, old);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(fs.root()->find_child_node("f")->nodeid, now);
}

TEST_F(LookupTest, AVanishedDirectoryGoesStaleOnlyWhereNothingHoldsIt) {
    struct Case {
        const char* name;
        bool recursive;
        bool children_known;  // its subtree looked up before it vanished
        bool open_child;
        bool want_dir_stale;
        bool want_child_stale;
    };
    const std::vector<Case> cases = {
        {"an empty one goes", false, false, false, true, false},
        {"live children keep it by default", false, true, false, false, false},
        {"recursive marking takes the subtree", true, true, false, true, true},
        {"an open child keeps itself and its directory", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelFsOptions o = with_negative_cache(0, 60);
        o.allow_mark_dir_stale_recursively = c.recursive;
        TreeFs& fs = make_fs(o);
        put("d/sub/x");
        const uint64_t d = nodeid(kMountPointNodeId, "d");
        uint64_t sub = 0, x = 0;
        if (c.children_known) {
            sub = nodeid(d, "sub");
            x = nodeid(sub, "x");
            fs.find(x)->open_ref_cnt = c.open_child ? 1 : 0;
        }
        ASSERT_TRUE(remove("d/sub/x"));

        CaptureLogOutput capture;
        {
            testing::ScopedProgramLog scoped{&capture};
            EXPECT_EQ(lookup(kMountPointNodeId, "d"), -ENOENT);
        }
        EXPECT_TRUE(captured(capture, "[lookup] fail to stat from cloud. path /d with error -2"));
        EXPECT_EQ(captured(capture, "mark inode stale recursively for dir 1:d /d"), c.recursive);
        EXPECT_EQ(fs.find(d)->stale.load(), c.want_dir_stale);
        EXPECT_TRUE(fs.negative_cache()->probe("/d"));
        if (c.children_known) {
            EXPECT_EQ(fs.find(sub)->stale.load(), c.want_dir_stale);
            EXPECT_EQ(fs.find(x)->stale.load(), c.want_child_stale);
            fs.find(x)->open_ref_cnt = 0;
        }
    }
}

TEST_F(LookupTest, TheNegativeCacheAnswersUntilItsTimeToLivePasses) {
    make_fs(with_negative_cache(60, 1));
    EXPECT_EQ(lookup(kMountPointNodeId, "late"), -ENOENT);
    put("late");

    const size_t mark = request_mark();
    const uint64_t hits = NegativeCache::lookup_cache_hit_cnt_;
    EXPECT_EQ(lookup(kMountPointNodeId, "late"), -ENOENT);
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_EQ(NegativeCache::lookup_cache_hit_cnt_, hits + 1);

    ::usleep(1'100'000);
    EXPECT_EQ(lookup(kMountPointNodeId, "late"), 0);
    EXPECT_FALSE(requests_after(mark).empty());
}

TEST_F(LookupTest, AForgottenInodeComesBackFromTheStagedCache) {
    uint64_t ino = 0;
    struct stat before {};
    TreeFs& fs = staged_fs_with_f(&ino, &before);
    const time_t refreshed = fs.find(ino)->attr_time;
    ASSERT_EQ(fs.forget(ino, 1), 0);
    ASSERT_EQ(fs.find(ino), nullptr);
    ASSERT_EQ(fs.staged_cache()->size(), 1u);

    const size_t mark = request_mark();
    uint64_t again = 0;
    struct stat after {};
    ASSERT_EQ(lookup(kMountPointNodeId, "f", &again, &after), 0);
    EXPECT_EQ(again, ino);
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(fs.staged_cache()->size(), 0u);
    ASSERT_NE(fs.find(ino), nullptr);
    EXPECT_EQ(fs.find(ino)->lookup_cnt, 1u);
    // The forgotten inode's last refresh still bounds the freshness.
    EXPECT_EQ(fs.find(ino)->attr_time, refreshed);
}

// A forgotten inode that something still holds (its release in flight)
// stays in the table under its nodeid: a lookup that takes the name back
// from the staged cache meanwhile makes a new inode with a new nodeid instead
// of taking the held inode's place, and the held one still leaves the table
// with its last reference.
TEST_F(LookupTest, AStagedNodeidOfAnInodeStillHeldIsNotReused) {
    uint64_t ino = 0;
    TreeFs& fs = staged_fs_with_f(&ino);
    const InodeRef held = fs.get_inode_ref(ino, ZelFs::INODE_REF_PIN);
    Inode* old = held.inode;
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(fs.forget(ino, 1), 0);
    ASSERT_EQ(fs.staged_cache()->size(), 1u);
    ASSERT_EQ(fs.find(ino), old);
    // A listing that no longer shows the object retires it; it stays held.
    fs.mark_stale(old);

    uint64_t again = 0;
    ASSERT_EQ(lookup(kMountPointNodeId, "f", &again), 0);
    EXPECT_EQ(fs.staged_cache()->size(), 0u);
    EXPECT_NE(again, ino);
    EXPECT_EQ(fs.find(ino), old);
    fs.return_inode_ref(held);
    EXPECT_EQ(fs.find(ino), nullptr);
    Inode* fresh = fs.find(again);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->lookup_cnt, 1u);
    EXPECT_EQ(fresh->name, "f");
}

TEST_F(LookupTest, AFailedStoreRequestChangesNothing) {
    TreeFs& fs = make_fs(with_negative_cache(0, 60));
    put("f", "abc");
    const uint64_t ino = nodeid(kMountPointNodeId, "f");
    auto* f = static_cast<FileInode*>(fs.find(ino));
    const std::string etag = f->etag;
    const timespec mtime = f->mtime;

    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("HEAD").number("status", 503)), 200);
    const int r = lookup(kMountPointNodeId, "f");
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -ENOENT);
    EXPECT_FALSE(f->stale);
    EXPECT_EQ(f->lookup_cnt, 1u);
    EXPECT_EQ(f->size, 3);
    EXPECT_EQ(f->etag, etag);
    EXPECT_EQ(f->mtime.tv_sec, mtime.tv_sec);
    EXPECT_EQ(fs.negative_cache()->size(), 0u);
    // Nor for a name memory does not know.
    EXPECT_LT(lookup(kMountPointNodeId, "g"), 0);
    EXPECT_EQ(fs.negative_cache()->size(), 0u);

    ASSERT_EQ(zelsim->clear_faults(), 200);
    EXPECT_EQ(nodeid(kMountPointNodeId, "f"), ino);
    EXPECT_EQ(f->lookup_cnt, 2u);
}

}  // namespace
}  // namespace ZelFileSystem
