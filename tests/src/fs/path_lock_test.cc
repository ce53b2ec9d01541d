// Path locks on a hand-built tree: what each reference holds, who waits for
// whom on real OS threads, and what a failed attempt leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using Words = TreeFs::Words;

// Tests here take references through get_inode_ref, compare the pair of lock word and reference
// count on the inodes involved, and hand the references back. Single-threaded tests check exact
// counts after each step. Blocking tests put the competing attempt on another OS thread through
// Holder, wait until the tree reports it as a waiter, and only then look at the words. Many end by
// requiring zero words on the whole tree, so a count left behind on an ancestor or sibling shows
// up as well.
constexpr Words kFree{0, 0};
constexpr Words kRead1{1, 1};
// The second number counts references, so equality with this value also proves that nobody else
// pins the inode or waits on it.
constexpr Words kWrite{PATHLOCK_WRITE, 1};

// root
//   a/
//     b     (file)
//     e     (file)
//   c/
//     d     (file)
class PathLockTest : public ::testing::Test {
protected:
    TreeFs fs;
    // Initialisers run in declaration order: fs must come first, and each directory before the
    // children added to it.
    Inode* root = fs.root();
    Inode* a = fs.add(root, "a", INODE_DIR);
    Inode* b = fs.add(a, "b", INODE_FILE);
    Inode* e = fs.add(a, "e", INODE_FILE);
    Inode* c = fs.add(root, "c", INODE_DIR);
    Inode* d = fs.add(c, "d", INODE_FILE);

    // Walks all inodes rather than those a test touched, so a leaked ancestor count is reported
    // with its nodeid.
    void expect_all_free() {
        for (auto& [nodeid, words] : fs.all_words()) {
            EXPECT_EQ(words, kFree) << "nodeid " << nodeid;
        }
        EXPECT_EQ(fs.waiters(), 0u);
    }
};

TEST_F(PathLockTest, ReadLockOnTheRootTakesNothing) {
    InodeRef ref = fs.get_inode_ref(kMountPointNodeId, ZelFs::INODE_REF_READ);
    ASSERT_EQ(ref.inode, root);
    EXPECT_EQ(ref.path, "/");
    EXPECT_FALSE(ref.write_locked);
    // The root stays at {0, 0} even while it is the locked inode itself; path locks neither count
    // nor reference it.
    EXPECT_EQ(fs.words(root), kFree);
    fs.return_inode_ref(ref);
    EXPECT_TRUE(fs.has(kMountPointNodeId));
    expect_all_free();
}

TEST_F(PathLockTest, ReadLockCountsOnEveryAncestorBelowTheRoot) {
    InodeRef ref = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ);
    ASSERT_EQ(ref.inode, b);
    EXPECT_EQ(ref.path, "/a/b");
    EXPECT_FALSE(ref.write_locked);
    EXPECT_EQ(fs.words(b), kRead1);
    EXPECT_EQ(fs.words(a), kRead1);
    EXPECT_EQ(fs.words(root), kFree);

    InodeRef again = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ);
    // Readers share: the second one raises both the lock word and the reference count, on b and
    // again on its ancestor a.
    EXPECT_EQ(fs.words(b), (Words{2, 2}));
    EXPECT_EQ(fs.words(a), (Words{2, 2}));
    fs.return_inode_ref(again);
    fs.return_inode_ref(ref);
    expect_all_free();
    EXPECT_TRUE(fs.has(b->nodeid)) << "an inode with a lookup stays";
}

TEST_F(PathLockTest, WriteLockHoldsTheInodeAndReadsItsAncestors) {
    InodeRef ref = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE);
    ASSERT_EQ(ref.inode, b);
    EXPECT_EQ(ref.path, "/a/b");
    EXPECT_TRUE(ref.write_locked);
    EXPECT_EQ(fs.words(b), kWrite);
    EXPECT_EQ(fs.words(a), kRead1);
    EXPECT_EQ(fs.words(e), kFree);
    fs.return_inode_ref(ref);
    expect_all_free();

    // A directory directly under the root has no counted ancestor, so its own word is the only one
    // to change.
    InodeRef top = fs.get_inode_ref(a->nodeid, ZelFs::INODE_REF_WRITE);
    EXPECT_EQ(top.path, "/a");
    EXPECT_EQ(fs.words(a), kWrite);
    fs.return_inode_ref(top);
    expect_all_free();
}

TEST_F(PathLockTest, PinTakesOnlyAReferenceAndNoPath) {
    InodeRef pin = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_PIN);
    ASSERT_EQ(pin.inode, b);
    EXPECT_TRUE(pin.path.empty());
    // The lock word stays zero and only the reference count rises, which is how a pin differs from
    // a read lock's {1, 1}.
    EXPECT_EQ(fs.words(b), (Words{0, 1}));
    EXPECT_EQ(fs.words(a), kFree);
    // A pin does not stop a writer.
    InodeRef w = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE);
    // Two references are the pin's and the writer's. A writer therefore waits on the lock word,
    // not on the reference count.
    EXPECT_EQ(fs.words(b), (Words{PATHLOCK_WRITE, 2}));
    fs.return_inode_ref(w);
    fs.return_inode_ref(pin);
    expect_all_free();
}

TEST_F(PathLockTest, UnknownNodeidsGiveNullReferences) {
    EXPECT_EQ(fs.get_inode_ref(999, ZelFs::INODE_REF_PIN).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(999, ZelFs::INODE_REF_READ).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(999, "x").parent, nullptr);
    // The first side, a/b, could be locked, but the unknown second directory makes the whole pair
    // null. The final check shows that nothing of the first side remains.
    ParentRef2 both = fs.get_inode_ref(a->nodeid, "b", 999, "x");
    EXPECT_EQ(both.ref1.parent, nullptr);
    EXPECT_EQ(both.ref2.parent, nullptr);
    // Failed references may be given back unconditionally.
    fs.return_inode_ref(InodeRef{});
    fs.return_inode_ref(ParentRef{});
    fs.return_inode_ref(both);
    expect_all_free();
}

struct ParentCase {
    const char* what;
    const char* dir;  // "root", "a" or "c"
    const char* name;
    bool stale_child;
    // Expected path of the directory, not of the child: a/b gives "/a".
    const char* path;
    bool child_locked;
};

// The parent is always returned, read-locked unless it is the root. The child is filled in and
// write-locked only if the name exists and is not stale; otherwise ref.inode is null and the
// caller still has a usable parent.
TEST_F(PathLockTest, ParentRefWriteLocksOnlyALiveChild) {
    const ParentCase cases[] = {
        {"existing child", "a", "b", false, "/a", true},
        {"missing name", "a", "zz", false, "/a", false},
        {"stale child", "a", "b", true, "/a", false},
        {"under the root", "root", "c", false, "/", true},
        {"missing under the root", "root", "zz", false, "/", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A tree per case keeps a child marked stale in one case from affecting the next.
        TreeFs tree;
        Inode* ta = tree.add(tree.root(), "a", INODE_DIR);
        Inode* tb = tree.add(ta, "b", INODE_FILE);
        Inode* tc = tree.add(tree.root(), "c", INODE_DIR);
        if (k.stale_child) tree.mark_stale(tb);
        Inode* dir = std::string_view(k.dir) == "a" ? ta : tree.root();
        ParentRef ref = tree.get_inode_ref(dir->nodeid, k.name);
        ASSERT_EQ(ref.parent, dir);
        EXPECT_EQ(ref.path, k.path);
        Inode* child = std::string_view(k.name) == "b" ? tb : std::string_view(k.name) == "c" ? tc : nullptr;
        EXPECT_EQ(ref.inode, k.child_locked ? child : nullptr);
        if (k.child_locked) {
            EXPECT_EQ(tree.words(child), kWrite);
        }
        EXPECT_EQ(tree.words(dir), dir == tree.root() ? kFree : kRead1);
        tree.return_inode_ref(ref);
        for (auto& [nodeid, words] : tree.all_words()) EXPECT_EQ(words, kFree) << "nodeid " << nodeid;
    }
}

TEST_F(PathLockTest, TwoSidesMayShareAncestors) {
    ParentRef2 ref = fs.get_inode_ref(a->nodeid, "b", a->nodeid, "e");
    ASSERT_EQ(ref.ref1.parent, a);
    ASSERT_EQ(ref.ref2.parent, a);
    EXPECT_EQ(ref.ref1.inode, b);
    EXPECT_EQ(ref.ref2.inode, e);
    EXPECT_EQ(ref.ref1.path, "/a");
    EXPECT_EQ(ref.ref2.path, "/a");
    // Each side counts the shared directory separately, hence two read locks and two references
    // for one call.
    EXPECT_EQ(fs.words(a), (Words{2, 2}));
    EXPECT_EQ(fs.words(b), kWrite);
    EXPECT_EQ(fs.words(e), kWrite);
    fs.return_inode_ref(ref);
    expect_all_free();
}

TEST_F(PathLockTest, AStaleInodeOnTheWayRefusesEveryPathLockButNotAPin) {
    // c/d keeps c alive after c is marked stale, as a namespace operation would leave it.
    fs.mark_stale(c);
    EXPECT_EQ(fs.get_inode_ref(d->nodeid, ZelFs::INODE_REF_READ).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(d->nodeid, ZelFs::INODE_REF_WRITE).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(c->nodeid, ZelFs::INODE_REF_READ).inode, nullptr);
    EXPECT_EQ(fs.get_inode_ref(c->nodeid, "d").parent, nullptr);
    ParentRef2 both = fs.get_inode_ref(a->nodeid, "b", c->nodeid, "d");
    EXPECT_EQ(both.ref1.parent, nullptr);
    EXPECT_EQ(both.ref2.parent, nullptr);
    EXPECT_EQ(both.ref1.inode, nullptr);
    EXPECT_TRUE(both.ref1.path.empty());
    expect_all_free();  // the first side was taken and given back

    InodeRef pin = fs.get_inode_ref(c->nodeid, ZelFs::INODE_REF_PIN);
    EXPECT_EQ(pin.inode, c);
    fs.return_inode_ref(pin);
    EXPECT_TRUE(fs.has(c->nodeid));
    EXPECT_TRUE(fs.has(d->nodeid));
}

// Runs `take` on another OS thread, which then holds what it took until
// `release` is set.
template <typename Ref>
class Holder {
public:
    // The thread keeps a reference to fs and a copy of take, but what take captured by reference
    // must still outlive the Holder. It starts in the constructor body, when the promises and the
    // future already exist.
    template <typename Take>
    Holder(TreeFs& fs, Take take) {
        thread_ = std::thread([this, &fs, take] {
            Ref ref = take();
            got_.set_value(ref);
            release_.get_future().wait();
            fs.return_inode_ref(ref);
        });
    }
    // Joining ends only after take has returned, so whatever blocks it must be given back before
    // the Holder leaves scope.
    ~Holder() {
        // Setting a promise twice throws, so released_ records whether release() has already done
        // it.
        if (!released_) release_.set_value();
        thread_.join();
    }
    // Whether the reference has been granted, without waiting.
    bool granted() { return got_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Blocks until granted and consumes the future: call it once, and do not call granted()
    // afterwards.
    Ref get() { return got_future_.get(); }
    // Only signals the thread. The reference is certain to be back once the destructor has joined,
    // so checks for free words belong after the Holder's scope.
    void release() {
        released_ = true;
        release_.set_value();
    }

private:
    std::promise<Ref> got_;
    std::future<Ref> got_future_ = got_.get_future();
    std::promise<void> release_;
    bool released_ = false;
    std::thread thread_;
};

TEST_F(PathLockTest, AWriteLockMakesAReaderWaitUntilItIsGivenBack) {
    // Each kind of reference that write-locks b, and how it is given back.
    struct Writer {
        const char* what;
        // Takes the lock and returns a closure that gives it back, which hides the three different
        // reference types from the loop.
        std::function<std::function<void()>()> take;
    };
    const Writer writers[] = {
        {"write path lock",
         [&] {
             InodeRef w = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE);
             // Captured by value, because w itself is gone when the closure runs.
             return std::function<void()>([this, w] { fs.return_inode_ref(w); });
         }},
        {"named child",
         [&] {
             ParentRef w = fs.get_inode_ref(a->nodeid, "b");
             return std::function<void()>([this, w] { fs.return_inode_ref(w); });
         }},
        {"one side of a rename",
         [&] {
             ParentRef2 w = fs.get_inode_ref(c->nodeid, "d", a->nodeid, "b");
             return std::function<void()>([this, w] { fs.return_inode_ref(w); });
         }},
    };
    for (const Writer& k : writers) {
        SCOPED_TRACE(k.what);
        std::function<void()> give_back = k.take();
        ASSERT_EQ(fs.words(b), kWrite);
        Holder<InodeRef> reader(fs, [&] { return fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ); });
        // Without this, granted() could be false merely because the thread had not run yet.
        fs.wait_for_waiters(1);
        EXPECT_FALSE(reader.granted());
        EXPECT_EQ(fs.words(b), (Words{PATHLOCK_WRITE, 2})) << "the waiter's guard reference";
        EXPECT_EQ(fs.words(a), kRead1) << "the waiter holds nothing";
        give_back();
        InodeRef r = reader.get();
        EXPECT_EQ(r.inode, b);
        EXPECT_EQ(r.path, "/a/b");
        EXPECT_EQ(fs.words(b), kRead1);
        reader.release();
    }
    expect_all_free();
}

TEST_F(PathLockTest, AWaitingWriterKeepsNewReadersOutAndIsServedWhenTheLastReaderLeaves) {
    InodeRef first_reader = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ);
    // The read lock on b also counts on a, and that count is what blocks this writer.
    Holder<InodeRef> writer(fs, [&] { return fs.get_inode_ref(a->nodeid, ZelFs::INODE_REF_WRITE); });
    fs.wait_for_waiters(1);
    EXPECT_EQ(fs.words(a), (Words{1 + PATHLOCK_WAIT_OFFSET, 2})) << "one reader, a writer waiting";

    // A read path lock through the marked directory waits as well.
    Holder<InodeRef> late_reader(fs, [&] { return fs.get_inode_ref(e->nodeid, ZelFs::INODE_REF_READ); });
    fs.wait_for_waiters(2);
    EXPECT_FALSE(writer.granted());
    EXPECT_FALSE(late_reader.granted());

    fs.return_inode_ref(first_reader);
    InodeRef w = writer.get();
    EXPECT_EQ(w.inode, a);
    EXPECT_TRUE(w.write_locked);
    // The late reader is still queued: the writer got a first, and its write lock now keeps the
    // reader out.
    EXPECT_EQ(fs.waiters(), 1u);
    EXPECT_FALSE(late_reader.granted());

    writer.release();
    // Blocks until the writer's thread has really returned its lock, since release() does not wait
    // for that.
    InodeRef r = late_reader.get();
    EXPECT_EQ(r.path, "/a/e");
    late_reader.release();
}

TEST_F(PathLockTest, TwoSidedAttemptWhoseSecondSideFailsHoldsNothingWhileItWaits) {
    struct Blocker {
        const char* what;
        bool lock_dir;  // write-lock c itself rather than its child d
    };
    for (const Blocker& k :
         {Blocker{"second child write-locked", false}, Blocker{"second directory write-locked", true}}) {
        SCOPED_TRACE(k.what);
        InodeRef blocker = fs.get_inode_ref(k.lock_dir ? c->nodeid : d->nodeid, ZelFs::INODE_REF_WRITE);
        // The snapshot already contains the blocker's words, so any difference later comes from
        // the mover alone. With d write-locked, c goes from {1, 1} to {1, 2} and a from {0, 0} to
        // {0, 1}, while b stays {0, 0}.
        auto before = fs.all_words();
        Holder<ParentRef2> mover(fs, [&] { return fs.get_inode_ref(a->nodeid, "b", c->nodeid, "d"); });
        fs.wait_for_waiters(1);
        auto waiting = fs.all_words();
        // Only the guard references of the two directories are new.
        before[a->nodeid].ref_cnt += 1;
        before[c->nodeid].ref_cnt += 1;
        EXPECT_EQ(waiting, before);

        fs.return_inode_ref(blocker);
        ParentRef2 ref = mover.get();
        EXPECT_EQ(ref.ref1.inode, b);
        EXPECT_EQ(ref.ref2.inode, d);
        EXPECT_EQ(ref.ref1.path, "/a");
        EXPECT_EQ(ref.ref2.path, "/c");
        EXPECT_EQ(fs.words(b), kWrite);
        EXPECT_EQ(fs.words(d), kWrite);
        EXPECT_EQ(fs.words(a), kRead1);
        EXPECT_EQ(fs.words(c), kRead1);
        mover.release();
    }
    expect_all_free();
}

TEST_F(PathLockTest, AWaiterWhoseInodeTurnsStaleGetsANullReference) {
    InodeRef w = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE);
    Holder<InodeRef> reader(fs, [&] { return fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ); });
    fs.wait_for_waiters(1);
    // Marked while the reader is already waiting, so the reader must notice it after waking rather
    // than when it first looked.
    fs.mark_stale(b);
    fs.return_inode_ref(w);
    EXPECT_EQ(reader.get().inode, nullptr);
    reader.release();
    // Checking before the join works here because take has returned and the thread holds only a
    // null reference.
    expect_all_free();
}

}  // namespace
}  // namespace ZelFileSystem
