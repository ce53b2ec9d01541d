// getattr from memory or from one stat of the store, stale marking when the
// object is gone, and forget into the staged inode cache or out of the table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/wall_clock.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/store_env_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::StoreEnv;
using testing::TreeFs;

// Runs getattr and forget on small inode trees built by hand, then checks the return value, the
// inode's fields and the number of stats that reached the store. The getattr tests script the
// store's next answer through a StoreEnv and age an inode by setting its attr_time, so a reply
// shows whether it came from memory or from the store. The forget tests need no store: they drop
// lookups and then ask the inode table, the staged cache and the nodeid numbering what was kept.
// Inodes can leave the table on forget, so those tests copy the nodeid first.
struct stat file_stat(int64_t size) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = size;
    st.st_mtim = {1700000000, 0};
    return st;
}

class GetattrTest : public ::testing::Test {
protected:
    ZelFsOptions options(uint64_t attr_timeout) {
        ZelFsOptions o;
        o.attr_timeout = attr_timeout;
        return o;
    }
    // The fixture outlives the test body, so a TreeFs built on this env inside a test is destroyed
    // before it.
    StoreEnv env{2};
};

TEST_F(GetattrTest, FreshnessDecidesWhetherTheStoreIsAsked) {
    struct Case {
        const char* name;
        uint64_t attr_timeout;
        bool dirty;
        time_t attr_time_age;  // seconds; -1: attr_time 0
        // Two calls tell "asks once, then fresh" (1) from "asks every time" (2); a single getattr
        // would give 1 for both.
        int want_calls;        // over two getattrs
    };
    // With a timeout of 60 and an age of 61 the first getattr asks the store and renews attr_time,
    // so the second is answered from memory: 1 call. With a timeout of 0 nothing counts as fresh,
    // so both ask: 2 calls. A dirty file answers from memory in either case, because the store
    // does not yet have its local writes.
    const std::vector<Case> cases = {
        {"fresh", 60, false, 0, 0},
        {"attr_timeout 0 asks every time", 0, false, 0, 2},
        {"expired asks once, then fresh", 60, false, 61, 1},
        {"forced refresh", 60, false, -1, 1},
        {"a dirty file never asks", 60, true, -1, 0},
        {"dirty with attr_timeout 0", 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new env for each case starts the call count at zero; the fixture's env would add up
        // across cases.
        StoreEnv store_env(2);
        store_env.set_answer(file_stat(77), "\"new\"");
        TreeFs fs(options(c.attr_timeout), store_env.env());
        auto* f = static_cast<FileInode*>(fs.add(fs.root(), "f", INODE_FILE));
        f->size = 5;
        f->dirty = c.dirty;
        // An age of -1 becomes attr_time 0, which asks for a refresh; other ages count back from
        // now, so 61 gives a time just past the 60 second timeout.
        f->attr_time = c.attr_time_age < 0 ? 0 : wall_clock_second() - c.attr_time_age;
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            ASSERT_EQ(fs.getattr(f->nodeid, &st), 0);
            EXPECT_EQ(st.st_ino, f->nodeid);
            // The inode starts at 5 and the store answers 77, so the size shows which of the two
            // replied.
            EXPECT_EQ(st.st_size, c.want_calls ? 77 : 5);
        }
        EXPECT_EQ(store_env.stat_calls(), c.want_calls);
        if (c.want_calls) {
            EXPECT_EQ(store_env.stores[0]->stat_paths.at(0), "/f");
            EXPECT_EQ(f->etag, "\"new\"");
            // The store's size and etag differ from what the inode held, which has to be noted as
            // changed data.
            EXPECT_TRUE(f->data_changed);
        }
    }
}

TEST_F(GetattrTest, TheRootNeverAsksTheStore) {
    // A timeout of 0 would send any other clean inode to the store, so zero calls below come from
    // the root's own rule.
    TreeFs fs(options(0), env.env());
    struct stat st {};
    ASSERT_EQ(fs.getattr(kMountPointNodeId, &st), 0);
    EXPECT_EQ(st.st_ino, kMountPointNodeId);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(env.stat_calls(), 0);
    EXPECT_EQ(fs.forget(kMountPointNodeId, 1), 0);
    // The forget is accepted but takes nothing off the count, so the root cannot drop out of the
    // table.
    EXPECT_EQ(fs.root()->lookup_cnt, 1u);
}

TEST_F(GetattrTest, AVanishedObjectTurnsItsInodeStale) {
    TreeFs fs(options(0), env.env());
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    Inode* f = fs.add(d, "f", INODE_FILE);
    Inode* open_file = fs.add(d, "o", INODE_FILE);
    // A non-zero open count stands for an open handle, which keeps the inode from being marked
    // stale although its object is gone.
    open_file->open_ref_cnt = 1;
    env.set_answer({}, "", ENOENT);
    CaptureLogOutput capture;
    // Declared after the capture it writes to, so it is destroyed first and no log line reaches a
    // dead output.
    testing::ScopedProgramLog scoped{&capture};
    struct stat st {};
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ENOENT);
    EXPECT_TRUE(f->stale);
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ESTALE);  // the path lock refuses it now
    EXPECT_EQ(fs.getattr(open_file->nodeid, &st), -ENOENT);
    EXPECT_FALSE(open_file->stale);
    // A directory with a live child stays live.
    EXPECT_EQ(fs.getattr(d->nodeid, &st), -ENOENT);
    // The child f is already stale, but o is still live because it is open, and that is enough to
    // keep d.
    EXPECT_FALSE(d->stale);
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    // The first line belongs to the first getattr, on f; -2 is -ENOENT. Comparing the end skips
    // whatever prefix the logger puts before the message.
    EXPECT_TRUE(lines[0].text.ends_with("[getattr] fail to stat from cloud. nodeid " + std::to_string(f->nodeid) +
                                        ", path /d/f with error -2\n"))
        << lines[0].text;
}

TEST_F(GetattrTest, OtherErrorsAndTypeChanges) {
    TreeFs fs(options(0), env.env());
    Inode* f = fs.add(fs.root(), "f", INODE_FILE);
    env.set_answer({}, "", EACCES);
    struct stat st {};
    // Cleared first, so the EACCES found afterwards must come from this getattr.
    errno = 0;
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -EACCES);
    EXPECT_EQ(errno, EACCES);  // as the store left it, on the calling thread
    // A refused stat does not show that the object is gone, so the inode stays live.
    EXPECT_FALSE(f->stale);

    // A file replaced by a directory in the store is gone as a file.
    struct stat dir {};
    dir.st_mode = S_IFDIR | 0755;
    env.set_answer(dir);
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ENOENT);
    EXPECT_TRUE(f->stale);
    auto lines = capture.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with("inode type changed for /f from file to dir\n")) << lines[0].text;
}

TEST_F(GetattrTest, RecursiveMarkingSparesOpenInodesAndWhatIsAboveThem) {
    ZelFsOptions o = options(0);
    // With this option a missing directory takes its subtree along, where the test above leaves a
    // directory with a live child alone.
    o.allow_mark_dir_stale_recursively = true;
    TreeFs fs(o, env.env());
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    Inode* a = fs.add(d, "a", INODE_DIR);
    Inode* a1 = fs.add(a, "1", INODE_FILE);
    Inode* b = fs.add(d, "b", INODE_DIR);
    Inode* b1 = fs.add(b, "1", INODE_FILE);
    // The open file /d/b/1 holds back its ancestors b and d, while the sibling branch /d/a has
    // nothing open and can go stale as a whole.
    b1->open_ref_cnt = 1;
    env.set_answer({}, "", ENOENT);
    struct stat st {};
    EXPECT_EQ(fs.getattr(d->nodeid, &st), -ENOENT);
    EXPECT_TRUE(a->stale);
    EXPECT_TRUE(a1->stale);
    EXPECT_FALSE(b1->stale);
    EXPECT_FALSE(b->stale);
    EXPECT_FALSE(d->stale);
    // With the last open reference gone, the same getattr on d can mark the branch it had to
    // spare.
    b1->open_ref_cnt = 0;
    EXPECT_EQ(fs.getattr(d->nodeid, &st), -ENOENT);
    EXPECT_TRUE(b1->stale && b->stale && d->stale);
}

class ForgetTest : public ::testing::Test {
protected:
    ZelFsOptions staged() {
        ZelFsOptions o;
        // Any non-zero count turns the staged cache on; 100 is far more than these tests park, so
        // nothing is pushed out for lack of room.
        o.max_inode_cache_count = 100;
        return o;
    }
};

TEST_F(ForgetTest, LastForgetParksFreshAttributesOrDropsTheInode) {
    struct Case {
        const char* name;
        bool staged;
        bool fresh;
        uint64_t lookups;
        uint64_t forget;
        bool in_table;
        bool parked;
    };
    // An inode leaves the table when its lookups reach zero: 2 - 2 drops it, 3 - 1 leaves 2 and
    // keeps it. Only a dropped inode can be parked, and then only if the cache is on and its
    // attributes are still fresh.
    const std::vector<Case> cases = {
        {"staged, fresh", true, true, 2, 2, false, true},
        {"staged, expired", true, false, 1, 1, false, false},
        {"staged, lookups left", true, true, 3, 1, true, false},
        {"no staged cache", false, true, 1, 1, false, false},
        {"no staged cache, lookups left", false, true, 2, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFs fs(c.staged ? staged() : ZelFsOptions{});
        Inode* d = fs.add(fs.root(), "d", INODE_DIR, 1);
        auto* f = static_cast<FileInode*>(fs.add(d, "f", INODE_FILE, c.lookups));
        f->size = 9;
        f->etag = "\"e\"";
        if (!c.fresh) f->attr_time = 0;
        // Copied now, since f may be gone once forget returns.
        const uint64_t nodeid = f->nodeid;
        EXPECT_EQ(fs.forget(nodeid, c.forget), 0);
        EXPECT_EQ(fs.has(nodeid), c.in_table);
        EXPECT_TRUE(fs.has(d->nodeid));  // it still has its own lookup
        struct stat st {};
        // A marker value: the staged lookup fills in the inode's attributes but must leave the
        // caller's st_dev as it was.
        st.st_dev = 5;
        std::string etag;
        time_t attr_time = 0;
        EXPECT_EQ(fs.lookup_from_staged_cache_if_enabled(d->nodeid, "f", &st, &etag, &attr_time), c.parked);
        if (c.parked) {
            EXPECT_EQ(st.st_ino, nodeid);
            EXPECT_EQ(st.st_size, 9);
            EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
            EXPECT_EQ(st.st_dev, 5u);
            EXPECT_EQ(etag, "\"e\"");
            EXPECT_NE(attr_time, 0);
            // Consumed.
            EXPECT_FALSE(fs.lookup_from_staged_cache_if_enabled(d->nodeid, "f", nullptr, nullptr, nullptr));
        }
    }
}

// A path whose inode left memory gives its nodeid (its st_ino) to the
// path's next inode, for the most recently forgotten table-size paths; the
// path of a stale inode (its object gone) gets a new one.
TEST_F(ForgetTest, ForgottenPathsKeepTheirNumbersUpToTheTableSize) {
    const std::vector<std::string> names{"a", "b", "c"};  // forgotten in this order
    // With size 2 the table holds the last two of a, b, c: for a, 0 + 2 >= 3 fails and the number
    // is new; for b, 1 + 2 >= 3 holds and the old number returns. Size 0 keeps none and size 3
    // keeps all.
    for (const uint64_t size : {0, 2, 3}) {
        SCOPED_TRACE(size);
        ZelFsOptions o;
        o.inode_number_table_size = size;
        TreeFs fs(o);
        Inode* d = fs.add(fs.root(), "d", INODE_DIR);
        std::vector<uint64_t> ids;
        for (const auto& name : names) {
            ids.push_back(fs.add(d, name, INODE_FILE)->nodeid);
            ASSERT_EQ(fs.forget(ids.back(), 1), 0);
            ASSERT_FALSE(fs.has(ids.back()));
        }
        Inode* gone = fs.add(d, "gone", INODE_FILE);
        const uint64_t gone_id = gone->nodeid;
        // Forgotten last, yet it must not take a slot: with size 3 it would otherwise push out a,
        // which the loop below expects to find.
        gone->stale = true;
        ASSERT_EQ(fs.forget(gone_id, 1), 0);

        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // This call also uses up the remembered number, so it may run just once per name
            // before the check that follows.
            EXPECT_EQ(fs.nodeid_for_new_inode(d->nodeid, names[i], 0) == ids[i], i + size >= names.size());
            // Given once: the path's inode holds it now.
            EXPECT_NE(fs.nodeid_for_new_inode(d->nodeid, names[i], 0), ids[i]);
        }
        EXPECT_NE(fs.nodeid_for_new_inode(d->nodeid, "gone", 0), gone_id);
    }
}

TEST_F(ForgetTest, StagedOperationsAreInertWithoutTheCache) {
    ZelFsOptions o = staged();
    o.max_inode_cache_count = 0;
    TreeFs fs(o);
    Inode* f = fs.add(fs.root(), "f", INODE_FILE);
    EXPECT_EQ(fs.forget(f->nodeid, 1), 0);
    EXPECT_FALSE(fs.exists_in_staged_cache(kMountPointNodeId, "f"));
    EXPECT_FALSE(fs.lookup_from_staged_cache_if_enabled(kMountPointNodeId, "f", nullptr, nullptr, nullptr));
    // No result to check; the call just has to return without a cache behind it.
    fs.rm_from_staged_cache_if_needed(kMountPointNodeId, "f");

    TreeFs with(staged());
    // Only the number is kept, because the forget below removes the inode. A directory is parked
    // just like a file.
    const uint64_t g = with.add(with.root(), "g", INODE_DIR)->nodeid;
    EXPECT_EQ(with.forget(g, 1), 0);
    EXPECT_TRUE(with.exists_in_staged_cache(kMountPointNodeId, "g"));
    with.rm_from_staged_cache_if_needed(kMountPointNodeId, "g");
    EXPECT_FALSE(with.exists_in_staged_cache(kMountPointNodeId, "g"));
    EXPECT_EQ(with.forget(g, 1), -ESTALE);  // gone from the table
}

}  // namespace
}  // namespace ZelFileSystem
