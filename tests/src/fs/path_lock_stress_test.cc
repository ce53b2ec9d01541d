// Many threads, plain OS threads and keltan threads on vCPUs of their own,
// take random pins, read and write path locks and two-sided references on a
// small tree. While a reference is held its locks are recorded in a shadow
// table that refuses overlaps; at the end every word must be back at rest.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

constexpr int kPlainThreads = 4;
constexpr int kKeltanThreads = 2;
// ASan and UBSan slow every lock call: fewer rounds keep CI time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kOpsPerThread = 5000;
#else
// With six threads this makes 120000 operations in all.
constexpr int kOpsPerThread = 20000;
#endif
// Size of the shadow table, which is indexed directly by nodeid. SetUp checks that the largest
// nodeid of the tree stays below it.
constexpr uint64_t kMaxNodeid = 64;

// One side of a request by name: a directory and an entry in it, which may be absent.
struct Side {
    Inode* dir;
    std::string name;
};

// Which inodes each reference locks, mirrored in `shadow` (readers above 0,
// a writer -1); an overlap the path locks should have prevented counts.
class Shadow {
public:
    // Marks a reader on the inode and on each directory above it, stopping short of the root. For
    // d4 that is d4, d3 and d1; for the root itself it is nothing.
    void read(Inode* from) {
        for (Inode* p = from; p->nodeid != kMountPointNodeId; p = p->parent) add_reader(p, +1);
    }
    void unread(Inode* from) {
        for (Inode* p = from; p->nodeid != kMountPointNodeId; p = p->parent) add_reader(p, -1);
    }
    // The exchange succeeds only from 0, so a reader and a second writer are both caught as
    // overlaps.
    void write(Inode* inode) {
        int expected = 0;
        if (!slot(inode).compare_exchange_strong(expected, -1)) overlaps.fetch_add(1);
    }
    void unwrite(Inode* inode) {
        int expected = -1;
        if (!slot(inode).compare_exchange_strong(expected, 0)) overlaps.fetch_add(1);
    }

    std::atomic<int> overlaps{0};

private:
    std::atomic<int>& slot(Inode* inode) { return words_[inode->nodeid]; }
    // A failed exchange loads the current value into v, and the loop then tests it again for a
    // writer. A writer that arrives between the load and the exchange is therefore counted, not
    // overwritten.
    void add_reader(Inode* inode, int delta) {
        int v = slot(inode).load();
        do {
            if (v < 0) {
                overlaps.fetch_add(1);
                return;
            }
        } while (!slot(inode).compare_exchange_weak(v, v + delta));
    }
    std::atomic<int> words_[kMaxNodeid] = {};
};

class PathLockStressTest : public ::testing::Test {
public:
    void SetUp() override {
        Inode* d1 = fs.add(fs.root(), "d1", INODE_DIR);
        Inode* d2 = fs.add(fs.root(), "d2", INODE_DIR);
        Inode* d3 = fs.add(d1, "d3", INODE_DIR);
        Inode* d4 = fs.add(d3, "d4", INODE_DIR);
        fs.add(fs.root(), "f0", INODE_FILE);
        fs.add(d1, "f1", INODE_FILE);
        fs.add(d1, "f2", INODE_FILE);
        fs.add(d2, "f3", INODE_FILE);
        fs.add(d2, "f4", INODE_FILE);
        fs.add(d3, "f5", INODE_FILE);
        fs.add(d4, "f6", INODE_FILE);
        dirs = {fs.root(), d1, d2, d3, d4};
        // The words come in a map ordered by nodeid, so the list is ascending: the root stands
        // first, which the write case relies on, and the last element is the largest.
        for (auto& [nodeid, words] : fs.all_words()) nodeids.push_back(nodeid);
        ASSERT_LT(nodeids.back(), kMaxNodeid);
        for (Inode* dir : dirs) {
            for (auto& [name, child] : static_cast<DirInode*>(dir)->children)
                sides.push_back({dir, std::string(name)});
            sides.push_back({dir, "missing"});
        }
        // Pairs a kernel would send: neither entry is the other, nor an
        // ancestor of the other's directory.
        for (const Side& s1 : sides) {
            for (const Side& s2 : sides) {
                Inode* c1 = child(s1);
                Inode* c2 = child(s2);
                // Such pairs would make one request conflict with itself. For {root, "d1"} and
                // {d3, "d4"}, the first side writes d1 while the second reads d3 and d1, so the
                // shadow would report an overlap caused by a single thread. Absent entries have no
                // inode to write and pass. The conditions are symmetric, so each pair is also kept
                // in reverse, and threads request the same two sides in opposite orders.
                if (c1 && c1 == c2) continue;
                if (c1 && is_ancestor_or_self(c1, s2.dir)) continue;
                if (c2 && is_ancestor_or_self(c2, s1.dir)) continue;
                pairs.push_back({s1, s2});
            }
        }
        // Taken before any thread starts, this is the resting state that the final comparison
        // expects.
        start = fs.all_words();
    }

    static Inode* child(const Side& s) { return static_cast<DirInode*>(s.dir)->find_child_node(s.name); }
    static bool is_ancestor_or_self(Inode* maybe, Inode* inode) {
        for (; inode; inode = inode->parent) {
            if (inode == maybe) return true;
        }
        return false;
    }

    // The seed fixes the sequence of choices of one thread, though not how the threads interleave.
    // Nothing in the tree is ever stale, so any refused reference counts as a failure.
    void run_ops(int seed) {
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        for (int i = 0; i < kOpsPerThread; ++i) {
            switch (pick(5)) {
                case 0: {
                    // A pin is not entered in the shadow table, because it holds the inode without
                    // locking its path.
                    InodeRef ref = fs.get_inode_ref(nodeids[pick(nodeids.size())], ZelFs::INODE_REF_PIN);
                    if (!ref.inode) failures.fetch_add(1);
                    fs.return_inode_ref(ref);
                    break;
                }
                case 1: {
                    InodeRef ref = fs.get_inode_ref(nodeids[pick(nodeids.size())], ZelFs::INODE_REF_READ);
                    if (!ref.inode) {
                        failures.fetch_add(1);
                        break;
                    }
                    // The shadow entry is made after the lock is granted and removed before it is
                    // given back. Were it to outlast the lock, the next rightful holder would be
                    // counted as an overlap.
                    shadow.read(ref.inode);
                    shadow.unread(ref.inode);
                    fs.return_inode_ref(ref);
                    break;
                }
                case 2: {
                    // Never the root, which takes no write path lock.
                    InodeRef ref =
                        fs.get_inode_ref(nodeids[1 + pick(nodeids.size() - 1)], ZelFs::INODE_REF_WRITE);
                    if (!ref.inode) {
                        failures.fetch_add(1);
                        break;
                    }
                    // A write path lock is exclusive on the inode itself and shared on the
                    // directories above it. For f6 that is a writer on f6 and readers on d4, d3
                    // and d1.
                    shadow.write(ref.inode);
                    shadow.read(ref.inode->parent);
                    shadow.unread(ref.inode->parent);
                    shadow.unwrite(ref.inode);
                    fs.return_inode_ref(ref);
                    break;
                }
                case 3: {
                    const Side& s = sides[pick(sides.size())];
                    ParentRef ref = fs.get_inode_ref(s.dir->nodeid, s.name);
                    // The inode must be set exactly when the entry exists, and only "missing"
                    // names one that does not.
                    if (!ref.parent || (ref.inode != nullptr) != (s.name != "missing")) {
                        failures.fetch_add(1);
                        fs.return_inode_ref(ref);
                        break;
                    }
                    hold(ref);
                    release(ref);
                    fs.return_inode_ref(ref);
                    break;
                }
                default: {
                    const auto& [s1, s2] = pairs[pick(pairs.size())];
                    ParentRef2 ref = fs.get_inode_ref(s1.dir->nodeid, s1.name, s2.dir->nodeid, s2.name);
                    if (!ref.ref1.parent || !ref.ref2.parent) {
                        failures.fetch_add(1);
                        fs.return_inode_ref(ref);
                        break;
                    }
                    // Both sides are held at once. They may share directories, since readers add
                    // up, and SetUp left out the pairs where one side writes what the other reads.
                    hold(ref.ref1);
                    hold(ref.ref2);
                    release(ref.ref2);
                    release(ref.ref1);
                    fs.return_inode_ref(ref);
                    break;
                }
            }
        }
    }

    // An existing entry is written and its directory path read. For an absent entry only the
    // directory path is locked.
    void hold(const ParentRef& ref) {
        if (ref.inode) shadow.write(ref.inode);
        shadow.read(ref.parent);
    }
    void release(const ParentRef& ref) {
        shadow.unread(ref.parent);
        if (ref.inode) shadow.unwrite(ref.inode);
    }

    TreeFs fs;
    std::vector<Inode*> dirs;
    std::vector<uint64_t> nodeids;  // ascending: the root first
    std::vector<Side> sides;
    std::vector<std::pair<Side, Side>> pairs;
    std::map<uint64_t, TreeFs::Words> start;
    Shadow shadow;
    std::atomic<int> failures{0};
};

TEST_F(PathLockStressTest, RandomReferencesNeverOverlapAndLeaveEveryWordAtRest) {
    std::vector<std::thread> threads;
    // Seeds 0 to 3 here and 100 and 101 below give each thread a sequence of its own.
    for (int t = 0; t < kPlainThreads; ++t) threads.emplace_back([this, t] { run_ops(t); });
    for (int t = 0; t < kKeltanThreads; ++t) {
        // A keltan thread that waits for a path lock blocks its vCPU's OS
        // thread, so each one has a vCPU of its own, as a FUSE worker does.
        threads.emplace_back([this, t] {
            // An ASSERT in this lambda leaves only the lambda. The failure is still recorded, and
            // the main thread goes on to join the others.
            ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
            // The job lives on this OS thread's stack and is passed by pointer. That holds because
            // the join below waits for the keltan thread before the lambda returns.
            struct Job {
                PathLockStressTest* test;
                int seed;
            } job{this, 100 + t};
            keltan::thread* th = keltan::thread_create(
                [](void* arg) -> void* {
                    auto* j = static_cast<Job*>(arg);
                    j->test->run_ops(j->seed);
                    return nullptr;
                },
                &job);
            ASSERT_NE(th, nullptr);
            // The join has to come before fini, which shuts down the environment the keltan thread
            // runs in.
            keltan::thread_join(keltan::thread_enable_join(th));
            EXPECT_EQ(keltan::fini(), 0);
        });
    }
    // The checks below read the locks and counters at rest, so every thread must have finished
    // first.
    for (auto& th : threads) th.join();

    EXPECT_EQ(shadow.overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fs.waiters(), 0u);
    // Equality with the first snapshot shows that no lock or reference leaked, even one that never
    // made another thread wait.
    EXPECT_EQ(fs.all_words(), start);
    // Returning references must not have dropped any inode from the tree either.
    EXPECT_EQ(fs.inode_count(), nodeids.size());
}

}  // namespace
}  // namespace ZelFileSystem
