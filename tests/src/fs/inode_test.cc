// The inode model: stat conversion, attribute freshness, child maps, the
// data-change test and the nodeid allocator.

#include "src/fs/inode.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Checks inodes one at a time, mostly ones from make_inode that are in neither the table nor their
// parent's map, with a TreeFs supplying the options and the root. The fixed values given there
// (nodeid 7, name "x", mtime 1700000000 s and 123 ns, owner 501:20) come back in the expectations
// of the later tests. Tables of cases cover stat conversion, attribute freshness and data changes.
// The freshness test reads the wall clock through real_now on both sides of each check, to notice
// a second passing.
timespec real_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// The caller owns the inode, as nothing else registers it. Its parent pointer is the root of fs,
// so fs has to be declared first and outlive it.
std::unique_ptr<Inode> make_inode(TreeFs& fs, InodeType type, uint64_t size, uint32_t mode = 0,
                                  std::string_view etag = "") {
    return std::unique_ptr<Inode>(fs.create_new_inode(7, "x", size, timespec{1700000000, 123}, type, false, 1,
                                                      fs.root(), etag, mode, 501, 20));
}

TEST(HeapIdManagerTest, HandsOutTwoThreeAndSoOnBehindTheRoot) {
    auto ids = create_heap_id_manager();
    EXPECT_EQ(ids->get_start_id(), 2u);
    EXPECT_EQ(ids->next_id(), 2u);
    EXPECT_EQ(ids->next_id(), 3u);
    // Asked again after two ids were handed out: the start id stays 2 and does not follow the
    // counter.
    EXPECT_EQ(ids->get_start_id(), 2u);
    TreeFs fs;
    EXPECT_EQ(fs.root()->nodeid, kMountPointNodeId);
    EXPECT_TRUE(fs.root()->is_dir());
    EXPECT_EQ(fs.root()->lookup_cnt, 1u);
    EXPECT_EQ(fs.root()->parent, nullptr);
}

// Options whose modes and owner differ from the defaults.
ZelFsOptions owned_by_1000() {
    ZelFsOptions options;
    options.dir_mode = 0700;
    options.file_mode = 0600;
    // User and group differ, so that mixing them up would show.
    options.uid = 1000;
    options.gid = 100;
    return options;
}

// The fields down to mode are input; those named st_ are what fill_statbuf must write for it.
struct StatCase {
    const char* what;
    ZelFsOptions options;
    InodeType type;
    uint64_t size;
    uint32_t mode;  // given to create_new_inode
    mode_t st_mode;
    nlink_t st_nlink;
    off_t st_size;
    blkcnt_t st_blocks;
    uid_t st_uid;
    gid_t st_gid;
};

// Blocks are whole units of 512 bytes, rounded down: 511 bytes give 0 and 1000 give 1. A directory
// shows 4096 bytes and 8 blocks whatever size it was given. Without HDFS the mode and owner come
// from the options, and the 501:20 passed by make_inode does not show; with HDFS the inode's own
// values do. There 04755 becomes 0755, losing the set-user-ID bit, while 01750 keeps its sticky
// bit.
TEST(InodeStatTest, FillStatbufWritesTheKernelsView) {
    const StatCase cases[] = {
        {"directory given a size", {}, INODE_DIR, 1000, 0, S_IFDIR | 0755, 2, 4096, 8, 0, 0},
        {"symbolic link", {}, INODE_SYMLINK, 12, 0, S_IFLNK | 0777, 1, 12, 0, 0, 0},
        {"file of 511 bytes", {}, INODE_FILE, 511, 0, S_IFREG | 0644, 1, 511, 0, 0, 0},
        {"file of 1000 bytes", {}, INODE_FILE, 1000, 0, S_IFREG | 0644, 1, 1000, 1, 0, 0},
        {"file, options' mode and owner", owned_by_1000(), INODE_FILE, 0, 0, S_IFREG | 0600, 1, 0, 0, 1000,
         100},
        {"directory, options' mode and owner", owned_by_1000(), INODE_DIR, 0, 0, S_IFDIR | 0700, 2, 4096, 8,
         1000, 100},
        {"link, whatever the options", owned_by_1000(), INODE_SYMLINK, 3, 0, S_IFLNK | 0777, 1, 3, 0, 1000,
         100},
        {"HDFS file 04755", TreeFs::hdfs(), INODE_FILE, 1000, 04755, S_IFREG | 0755, 1, 1000, 1, 501, 20},
        {"HDFS directory 01750: the sticky bit stays", TreeFs::hdfs(), INODE_DIR, 0, 01750, S_IFDIR | 01750, 2, 4096, 8,
         501, 20},
        {"HDFS link", TreeFs::hdfs(), INODE_SYMLINK, 5, 0777, S_IFLNK | 0777, 1, 5, 0, 501, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The options are given at construction, so each case needs a file system of its own.
        TreeFs fs(c.options);
        auto inode = make_inode(fs, c.type, c.size, c.mode);
        struct stat st {};
        st.st_dev = 77;  // a field the conversion must leave alone
        inode->fill_statbuf(&st);
        EXPECT_EQ(st.st_ino, 7u);
        EXPECT_EQ(st.st_mode, c.st_mode);
        EXPECT_EQ(st.st_nlink, c.st_nlink);
        EXPECT_EQ(st.st_size, c.st_size);
        EXPECT_EQ(st.st_blocks, c.st_blocks);
        EXPECT_EQ(st.st_uid, c.st_uid);
        EXPECT_EQ(st.st_gid, c.st_gid);
        EXPECT_EQ(st.st_blksize, 4096);
        EXPECT_EQ(st.st_dev, 77u);
        // ctime is mtime, and so is atime until the store tells another.
        for (const timespec& t : {st.st_mtim, st.st_ctim, st.st_atim}) {
            EXPECT_EQ(t.tv_sec, 1700000000);
            EXPECT_EQ(t.tv_nsec, 123);
        }
    }
}

TEST(InodeStatTest, HdfsAccessTimeShowsOnceTheStoreGivesOne) {
    TreeFs fs(TreeFs::hdfs());
    auto inode = make_inode(fs, INODE_FILE, 10, 0640);
    // Moves the mtime by 100 s but passes a zero access time. The access time must then stay at
    // its initial 1700000000 and not follow the new mtime, which shows that the two are kept
    // apart.
    inode->update_attr(20, timespec{1700000100, 0}, timespec{0, 0});
    struct stat st {};
    inode->fill_statbuf(&st);
    EXPECT_EQ(st.st_size, 20);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000100);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);  // a zero access time keeps the old one
    inode->update_attr(20, timespec{1700000100, 0}, timespec{1700000200, 5});
    inode->fill_statbuf(&st);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000200);
    EXPECT_EQ(st.st_atim.tv_nsec, 5);
}

TEST(InodeAttrTest, UpdateAttrLeavesADirectoryAlone) {
    TreeFs fs;
    auto dir = make_inode(fs, INODE_DIR, 0);
    // An arbitrary mark: were the call to refresh a directory's attributes, the current time would
    // replace the 5.
    dir->attr_time = 5;
    dir->update_attr(100, timespec{1, 0}, timespec{2, 0});
    EXPECT_EQ(dir->size, 0);
    EXPECT_EQ(dir->mtime.tv_sec, 1700000000);
    EXPECT_EQ(dir->attr_time, 5);

    auto file = make_inode(fs, INODE_FILE, 0);
    // Cleared so that the check below proves that update_attr itself stamps the refresh time, and
    // not just the creation.
    file->attr_time = 0;
    file->update_attr(100, timespec{1, 0}, timespec{2, 0});
    EXPECT_EQ(file->size, 100);
    EXPECT_EQ(file->mtime.tv_sec, 1);
    EXPECT_GT(file->attr_time, 0);
}

struct AttrCase {
    const char* what;
    InodeType type;
    bool dirty;
    int64_t age;  // seconds before now; negative: attr_time 0
    uint64_t timeout;
    bool valid;
};

// The comparison is strict, so an age of 60 fails a timeout of 60, and a timeout of 0 fails even
// at age 0. An attr_time of 0 means never refreshed and is invalid under the largest timeout too.
// A dirty file is valid whatever its age or timeout.
TEST(InodeAttrTest, AttributesAreValidStrictlyBelowTheTimeout) {
    const AttrCase cases[] = {
        {"59 s old, timeout 60", INODE_FILE, false, 59, 60, true},
        {"60 s old, timeout 60", INODE_FILE, false, 60, 60, false},
        {"directory 59 s old", INODE_DIR, false, 59, 60, true},
        {"directory 60 s old", INODE_DIR, false, 60, 60, false},
        {"never refreshed", INODE_FILE, false, -1, UINT64_MAX, false},
        {"timeout 0", INODE_FILE, false, 0, 0, false},
        {"dirty, never refreshed", INODE_FILE, true, -1, 0, true},
        {"dirty, 1000 s old", INODE_FILE, true, 1000, 60, true},
    };
    TreeFs fs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto inode = make_inode(fs, c.type, 0);
        // The flag belongs to FileInode, so the cast would be wrong for a directory.
        if (c.type != INODE_DIR) static_cast<FileInode*>(inode.get())->dirty = c.dirty;
        // The answer depends on the fraction of the current second; repeat
        // when a second boundary passed during the check.
        bool valid;
        for (;;) {
            time_t before = real_now().tv_sec;
            inode->attr_time = c.age < 0 ? 0 : before - c.age;
            valid = inode->is_attr_valid(c.timeout);
            // With a timeout of 60, a tick after attr_time was set would turn an age of 59 into 60
            // and flip the answer. The result counts only if both clock readings show the same
            // second.
            if (real_now().tv_sec == before) break;
        }
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(InodeTypeTest, ConversionsBetweenTypesModesAndEntryTypes) {
    EXPECT_EQ(Inode::dirent_type_to_inode_type(DT_DIR), INODE_DIR);
    EXPECT_EQ(Inode::dirent_type_to_inode_type(DT_LNK), INODE_SYMLINK);
    EXPECT_EQ(Inode::dirent_type_to_inode_type(DT_REG), INODE_FILE);
    // An entry type that is neither a directory nor a link is treated as a file.
    EXPECT_EQ(Inode::dirent_type_to_inode_type(DT_UNKNOWN), INODE_FILE);
    EXPECT_EQ(Inode::mode_to_inode_type(S_IFDIR | 0777), INODE_DIR);
    EXPECT_EQ(Inode::mode_to_inode_type(S_IFLNK), INODE_SYMLINK);
    EXPECT_EQ(Inode::mode_to_inode_type(S_IFREG | 0644), INODE_FILE);
    // S_IFSOCK (0140000) also contains the bit of S_IFDIR (0040000), so the whole type field has
    // to be compared; testing single bits would take a socket for a directory.
    EXPECT_EQ(Inode::mode_to_inode_type(S_IFSOCK), INODE_FILE);  // S_IFSOCK shares bits with S_IFLNK
    EXPECT_STREQ(Inode::inode_type_to_string(INODE_FILE), "file");
    EXPECT_STREQ(Inode::inode_type_to_string(INODE_DIR), "dir");
    EXPECT_STREQ(Inode::inode_type_to_string(INODE_SYMLINK), "symlink");
    EXPECT_STREQ(Inode::inode_type_to_string(static_cast<InodeType>(3)), "unknown");
}

// A directory drops the size it is given, 999 becoming 0, while a file keeps both size and etag.
// Both start with no lookups, so whoever hands the inode to the kernel has to count the first one,
// as TreeFs::add does by setting lookup_cnt.
TEST(InodeFactoryTest, NewInodesStartFreeAndFresh) {
    TreeFs fs;
    auto dir = make_inode(fs, INODE_DIR, 999, 0, "etag");
    EXPECT_EQ(dir->size, 0);
    EXPECT_TRUE(static_cast<DirInode*>(dir.get())->children.empty());
    EXPECT_EQ(static_cast<DirInode*>(dir.get())->readdir_cache_time, 0);
    auto file = make_inode(fs, INODE_FILE, 999, 0, "etag");
    auto* f = static_cast<FileInode*>(file.get());
    EXPECT_EQ(f->size, 999);
    EXPECT_EQ(f->etag, "etag");
    EXPECT_FALSE(f->dirty);
    EXPECT_FALSE(f->data_changed);
    EXPECT_EQ(f->dirty_fh, nullptr);
    EXPECT_EQ(f->data_cache, nullptr);
    EXPECT_EQ(f->posix_attr, nullptr);  // object-store backend
    for (Inode* inode : {dir.get(), file.get()}) {
        EXPECT_EQ(inode->name, "x");
        EXPECT_EQ(inode->parent, fs.root());
        EXPECT_EQ(inode->parent_nodeid, 1u);
        EXPECT_FALSE(inode->stale);
        EXPECT_EQ(inode->pathlock, 0);
        EXPECT_EQ(inode->ref_cnt, 0);
        EXPECT_EQ(inode->lookup_cnt, 0u);
        // Creation counts as a refresh, so a new inode does not start out as expired.
        EXPECT_GT(inode->attr_time, 0);
    }
}

// The map is keyed by name, so two inodes called "x" compete for one entry. The tests fix who
// wins: add_child_node puts the newcomer in, add_child_node_directly keeps the entry already
// there.
TEST(DirInodeTest, ChildMapKeepsOrReplacesByTheRules) {
    TreeFs fs;
    DirInode* root = fs.root();
    auto first = make_inode(fs, INODE_FILE, 0);
    auto second = make_inode(fs, INODE_FILE, 0);
    second->nodeid = 8;  // same name "x", another inode

    root->add_child_node(first.get());
    root->add_child_node_directly(second.get());
    EXPECT_EQ(root->find_child_node("x"), first.get()) << "directly never replaces";

    // Erasing needs name and nodeid to match. Otherwise the late removal of an old inode would
    // take out a newer one that has since got its name.
    root->erase_child_node("x", second->nodeid);
    EXPECT_EQ(root->find_child_node("x"), first.get()) << "another inode's nodeid erases nothing";

    root->add_child_node(second.get());
    EXPECT_EQ(root->find_child_node("x"), second.get()) << "add replaces";
    // This also leaves the root's map without a pointer to either inode, both of which are
    // destroyed before fs.
    root->erase_child_node("x", second->nodeid);
    EXPECT_EQ(root->find_child_node("x"), nullptr);
    EXPECT_EQ(root->find_child_node("y"), nullptr);
}

// Two questions with different answers: is_dir_empty looks for live children only, while
// can_be_invalidated needs the map itself to be empty, because a stale child is still an inode
// with this directory as its parent.
TEST(DirInodeTest, StaleChildrenDoNotMakeADirectoryNonEmptyButKeepItAlive) {
    TreeFs fs;
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR, 0);
    auto* d = static_cast<DirInode*>(dir);
    EXPECT_TRUE(d->is_dir_empty());
    EXPECT_TRUE(d->can_be_invalidated());

    Inode* a = fs.add(dir, "a", INODE_FILE);
    Inode* b = fs.add(dir, "b", INODE_DIR);
    fs.mark_stale(a);
    std::string name = "unchanged";
    // With "a" stale, "b" is the only live child, so the reported name does not depend on the
    // order of the map.
    EXPECT_FALSE(d->is_dir_empty(&name));
    EXPECT_EQ(name, "b");
    fs.mark_stale(b);
    // Reset to show that the name is written only when a live child is found.
    name = "unchanged";
    EXPECT_TRUE(d->is_dir_empty(&name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_FALSE(d->can_be_invalidated()) << "stale children still count";
}

struct DataChangeCase {
    const char* what;
    const char* etag;
    off_t size;
    timespec mtime;
    bool changed;
};

// Each changed row differs from the inode (etag "abc", size 10, mtime 1700000000 s and 123 ns) in
// one respect, so each comparison has to work by itself. "abd" has the same length as "abc", which
// a check of lengths alone would miss.
TEST(FileInodeTest, DataChangesWithEtagSizeOrEitherPartOfTheTime) {
    const DataChangeCase cases[] = {
        {"same", "abc", 10, {1700000000, 123}, false},
        {"other etag of the same length", "abd", 10, {1700000000, 123}, true},
        {"longer etag", "abcd", 10, {1700000000, 123}, true},
        {"etag gone", "", 10, {1700000000, 123}, true},
        {"size", "abc", 11, {1700000000, 123}, true},
        {"seconds", "abc", 10, {1700000001, 123}, true},
        {"nanoseconds", "abc", 10, {1700000000, 124}, true},
    };
    TreeFs fs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto inode = make_inode(fs, INODE_FILE, 10, 0, "abc");
        auto* file = static_cast<FileInode*>(inode.get());
        struct stat st {};
        st.st_size = c.size;
        st.st_mtim = c.mtime;
        EXPECT_EQ(file->is_data_changed(st, c.etag), c.changed);
        // is_data_changed only answers; this call records the answer in data_changed, which stays
        // set even when a later stat matches again.
        file->invalidate_data_cache_if_needed(st, c.etag);
        EXPECT_EQ(file->data_changed, c.changed);
        // A later match never clears it.
        st.st_size = 10;
        st.st_mtim = {1700000000, 123};
        file->invalidate_data_cache_if_needed(st, "abc");
        EXPECT_EQ(file->data_changed, c.changed);
    }
    auto untagged = make_inode(fs, INODE_FILE, 10);
    struct stat st {};
    st.st_size = 10;
    st.st_mtim = {1700000000, 123};
    EXPECT_FALSE(static_cast<FileInode*>(untagged.get())->is_data_changed(st, ""));
}

// The count may reach zero but not pass it: 2 - 2 is fine, while 1 - 2 would wrap the unsigned
// count to a huge value and the inode would never be free. The program stops instead.
TEST(InodeDeathTest, ForgettingMoreLookupsThanCountedStopsTheProgram) {
    // The threadsafe style runs the test program anew for the dying statement, since forking a
    // process that has other threads could hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TreeFs fs;
    auto inode = make_inode(fs, INODE_FILE, 0);
    inode->lookup_cnt = 2;
    inode->decrement_lookupcnt(2);
    EXPECT_EQ(inode->lookup_cnt, 0u);
    inode->lookup_cnt = 1;
    // EXPECT_DEATH matches what the child writes to standard error, so the log has to go to
    // descriptor 2 for its message to be seen.
    BaseLogOutput to_stderr(2);
    ScopedLogger scoped(*zelfs_logger_ptr, &to_stderr, ALOG_DEBUG);
    EXPECT_DEATH(inode->decrement_lookupcnt(2),
                 "nodeid: 7, lookup_cnt: 1, which should be >= 2(.|\n)*lookup_cnt >= n");
}

}  // namespace
}  // namespace ZelFileSystem
