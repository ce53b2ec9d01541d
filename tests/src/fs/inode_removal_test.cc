// Inode removal: forgets and the last reference take inodes out of the
// table, and a parent left without anything follows when asked to.

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Takes inodes out of hand-built trees in two ways: try_invalidate_inode, which forgets a number
// of lookups, and giving back references. TreeFs::add sets the lookup counts directly, so no store
// or kernel takes part, and the checks go by nodeid in the table and by the reference counts from
// words(). A lookup, a reference or a child in its map keeps an inode, stale or not. The root
// outlives them all, so an emptied tree still counts one inode.
TEST(InodeRemovalTest, TheRootAndUnknownNodeids) {
    TreeFs fs;
    EXPECT_EQ(fs.try_invalidate_inode(kMountPointNodeId, 1, true), 0);
    EXPECT_EQ(fs.try_invalidate_inode(kMountPointNodeId, 0, true), 0);
    EXPECT_TRUE(fs.has(kMountPointNodeId));
    EXPECT_EQ(fs.root()->lookup_cnt, 1u);
    EXPECT_EQ(fs.try_invalidate_inode(999, 0, true), -ESTALE);
    EXPECT_EQ(fs.inode_count(), 1u);
}

TEST(InodeRemovalTest, AnInodeWithLookupsLeftStaysWithItsReferencesUnchanged) {
    TreeFs fs;
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR, 0);
    Inode* file = fs.add(dir, "f", INODE_FILE, 3);
    EXPECT_EQ(fs.try_invalidate_inode(file->nodeid, 2, true), 0);
    EXPECT_TRUE(fs.has(file->nodeid));
    EXPECT_EQ(file->lookup_cnt, 1u);
    EXPECT_EQ(fs.words(file).ref_cnt, 0);
    // Forgetting 0 lookups is a bare attempt at removal; the one lookup left of three (3 - 2 = 1)
    // still blocks it.
    EXPECT_EQ(fs.try_invalidate_inode(file->nodeid, 0, true), 0);
    EXPECT_TRUE(fs.has(file->nodeid));
    EXPECT_EQ(fs.words(file).ref_cnt, 0);
    EXPECT_EQ(fs.words(dir).ref_cnt, 0);
}

struct CascadeCase {
    const char* what;
    uint64_t dir_lookups;
    bool recursive;
    // Expected of "d" and of "top" alike: "top" has no lookups, so nothing but "d" holds it.
    bool dir_removed;
};

TEST(InodeRemovalTest, ForgettingTheLastLookupRemovesTheFileAndMayCascade) {
    const CascadeCase cases[] = {
        {"free parent, recursive", 0, true, true},
        {"free parent, not recursive", 0, false, false},
        {"parent with a lookup", 1, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TreeFs fs;
        Inode* top = fs.add(fs.root(), "top", INODE_DIR, 0);
        Inode* dir = fs.add(top, "d", INODE_DIR, k.dir_lookups);
        Inode* file = fs.add(dir, "f", INODE_FILE, 2);
        // The nodeids are copied first because the checks below must not read an inode that may
        // have been removed.
        const uint64_t file_id = file->nodeid;
        const uint64_t dir_id = dir->nodeid;
        const uint64_t top_id = top->nodeid;
        EXPECT_EQ(fs.try_invalidate_inode(file_id, 2, k.recursive), 0);
        EXPECT_FALSE(fs.has(file_id));
        EXPECT_EQ(fs.has(dir_id), !k.dir_removed);
        // The cascade goes on up while each parent is free.
        EXPECT_EQ(fs.has(top_id), !k.dir_removed);
        // Only a surviving directory may be read through its pointer. Its map must have dropped
        // "f", or a later search would find a removed inode.
        if (!k.dir_removed) {
            EXPECT_EQ(static_cast<DirInode*>(dir)->find_child_node("f"), nullptr);
            EXPECT_EQ(fs.words(dir).ref_cnt, 0);
        }
        EXPECT_TRUE(fs.has(kMountPointNodeId));
    }
}

TEST(InodeRemovalTest, ADirectoryWithOnlyAStaleChildStays) {
    TreeFs fs;
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR, 1);
    Inode* child = fs.add(dir, "gone", INODE_FILE, 1);
    fs.mark_stale(child);
    // This forgets the directory's only lookup, so from here on just the stale child's entry in
    // its map holds it.
    EXPECT_EQ(fs.try_invalidate_inode(dir->nodeid, 1, true), 0);
    EXPECT_TRUE(fs.has(dir->nodeid));
    // Once the kernel forgets the stale child, both go.
    EXPECT_EQ(fs.try_invalidate_inode(child->nodeid, 1, true), 0);
    EXPECT_EQ(fs.inode_count(), 1u);
}

TEST(InodeRemovalTest, GivingBackTheLastPinOfAForgottenInodeRemovesIt) {
    TreeFs fs;
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR, 0);
    Inode* file = fs.add(dir, "f", INODE_FILE, 1);
    InodeRef pin = fs.get_inode_ref(file->nodeid, ZelFs::INODE_REF_PIN);
    InodeRef second = fs.get_inode_ref(file->nodeid, ZelFs::INODE_REF_PIN);
    // The lookups drop from 1 to 0, but the two pins hold the file; the first return leaves one
    // pin, the second none.
    EXPECT_EQ(fs.try_invalidate_inode(file->nodeid, 1, true), 0);
    EXPECT_TRUE(fs.has(file->nodeid)) << "pinned";
    EXPECT_EQ(fs.words(file).ref_cnt, 2);
    fs.return_inode_ref(second);
    EXPECT_TRUE(fs.has(file->nodeid));
    fs.return_inode_ref(pin);
    EXPECT_EQ(fs.inode_count(), 1u) << "the file and then its free parent";
}

TEST(InodeRemovalTest, GivingBackAPathLockOfForgottenInodesRemovesThem) {
    TreeFs fs;
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR, 0);
    Inode* file = fs.add(dir, "f", INODE_FILE, 0);
    for (auto type : {ZelFs::INODE_REF_READ, ZelFs::INODE_REF_WRITE}) {
        InodeRef ref = fs.get_inode_ref(dir->nodeid, type);
        fs.return_inode_ref(ref);
        EXPECT_TRUE(fs.has(dir->nodeid)) << "its child keeps it";
    }
    // Locks the child by its parent and name. Giving it back has to try the child first, since "d"
    // cannot go while "f" is in its map.
    ParentRef named = fs.get_inode_ref(dir->nodeid, "f");
    EXPECT_EQ(named.inode, file);
    fs.return_inode_ref(named);
    EXPECT_EQ(fs.inode_count(), 1u) << "the child first, then its directory";
}

TEST(InodeRemovalTest, AFailedPathLockRemovesAForgottenStaleInode) {
    TreeFs fs;
    Inode* kept = fs.add(fs.root(), "kept", INODE_FILE, 1);
    Inode* gone = fs.add(fs.root(), "gone", INODE_FILE, 0);
    fs.mark_stale(kept);
    fs.mark_stale(gone);
    // A stale inode yields a null reference, so there is nothing to give back. The failed attempt
    // must drop its own count and do the removal itself: "kept" has a lookup and stays, "gone" has
    // none and leaves.
    EXPECT_EQ(fs.get_inode_ref(kept->nodeid, ZelFs::INODE_REF_READ).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(gone->nodeid, ZelFs::INODE_REF_READ).inode, nullptr);
    EXPECT_TRUE(fs.has(kept->nodeid));
    EXPECT_EQ(fs.words(kept).ref_cnt, 0);
    EXPECT_EQ(fs.inode_count(), 2u);
}

}  // namespace
}  // namespace ZelFileSystem
