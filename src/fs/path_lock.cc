// Path locks: every attempt runs under the inode-table mutex and either takes
// all the locks it needs or none; an attempt that must wait is retried by
// every later release, on the releasing thread.

#include <gflags/gflags.h>

#include <cerrno>
#include <cstring>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

DEFINE_bool(enable_locking_debug_logs, false, "enable locking debug logs");

namespace ZelFileSystem {

namespace {

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

const char* lock_text(bool write) {
    return write ? "w" : "r";
}

// The same rules serve a named child and an inode locked for itself.
int try_write_lock(Inode* inode) {
    // pathlock is 0 when free, the number of readers when positive, PATHLOCK_WRITE under a writer,
    // and the readers plus PATHLOCK_WAIT_OFFSET once a writer was turned away.
    if (inode->pathlock == 0) {
        inode->pathlock = PATHLOCK_WRITE;
        ++inode->ref_cnt;
        return 0;
    }
    // Readers inside: keep new ones out until the last leaves.
    if (inode->pathlock > 0) inode->pathlock += PATHLOCK_WAIT_OFFSET;
    // A negative value stays as it is, so a second waiting writer does not add the offset twice.
    return -EAGAIN;
}

// Releases what one attempt took: the write lock of `wnode`, then the read
// locks from `inode` up to (not including) the root or `stop`.
void unlock_path(Inode* inode, Inode* wnode, Inode* stop) {
    if (wnode) {
        RELEASE_ASSERT(wnode->pathlock == PATHLOCK_WRITE);
        --wnode->ref_cnt;
        wnode->pathlock = 0;
    }
    // The root is never locked. `stop` is the inode at which a failed attempt halted, itself not
    // taken.
    for (; inode->nodeid != kMountPointNodeId && inode != stop; inode = inode->parent) {
        RELEASE_ASSERT(inode->pathlock != 0);
        RELEASE_ASSERT(inode->pathlock != PATHLOCK_WRITE);
        RELEASE_ASSERT(inode->pathlock != PATHLOCK_WAIT_OFFSET);
        --inode->ref_cnt;
        // The last reader takes a waiting writer's mark with it.
        if (inode->pathlock == 1 + PATHLOCK_WAIT_OFFSET) {
            // With two readers and a waiting writer the value is 2 plus the offset; the first to
            // leave makes it 1 plus the offset, the second 0, which the writer's retry can take.
            inode->pathlock = 0;
        } else {
            --inode->pathlock;
        }
    }
}

// One attempt on one side. With a name, `parent` is a directory whose live
// child of that name is write-locked into `*wnode_slot`; without a name and
// with a slot, `parent` itself is write-locked; without either, nothing is
// write-locked. The read locks cover the rest of the way to the root, and
// the path is the one of `parent`. 0, -EAGAIN or -ESTALE.
int try_get_path(Inode* parent, std::string_view name, std::string* path, Inode** wnode_slot) {
    RELEASE_ASSERT(parent);
    if (parent->stale) return -ESTALE;
    Inode* inode = parent;
    Inode* wnode = nullptr;
    Inode* start = inode;
    if (!name.empty()) {
        RELEASE_ASSERT(inode->is_dir());
        Inode* child = static_cast<DirInode*>(inode)->find_child_node(name);
        // A stale child counts as absent: the attempt can still succeed, with a null wnode and the
        // read locks alone.
        if (child && !child->stale) {
            // No lock is held yet, so there is nothing to undo; the waiting mark left on a busy
            // child is meant to outlive the attempt.
            if (int r = try_write_lock(child)) return r;
            wnode = child;
        }
    } else if (wnode_slot) {
        RELEASE_ASSERT(inode->nodeid != kMountPointNodeId);
        if (int r = try_write_lock(inode)) return r;
        wnode = inode;
        // The inode itself is write-locked, so the read locks begin one level up; return_inode_ref
        // releases from the same place.
        start = inode->parent;
    }
    for (Inode* cur = start; cur->nodeid != kMountPointNodeId; cur = cur->parent) {
        int r = 0;
        if (cur->stale) {
            r = -ESTALE;
        } else if (cur->pathlock < 0) {
            r = -EAGAIN;
        }
        if (r) {
            // For /a/b/c failing at a, the read locks on c and b are dropped and a is left alone.
            unlock_path(start, wnode, cur);
            return r;
        }
        ++cur->pathlock;
        ++cur->ref_cnt;
    }
    if (path) *path = build_path(parent);
    if (wnode_slot) *wnode_slot = wnode;
    return 0;
}

// Both sides or neither; they may share ancestors, whose read locks then
// simply count twice.
int try_get_path2(LockQueueElement& e) {
    // Side one is not kept while side two is blocked, so two callers needing the same inodes in
    // opposite order do not each hold what the other awaits.
    if (int r = try_get_path(e.inode1, e.name1, e.path1, e.wnode1)) return r;
    int r = try_get_path(e.inode2, e.name2, e.path2, e.wnode2);
    if (r == 0) return 0;
    unlock_path(e.inode1, e.wnode1 ? *e.wnode1 : nullptr, nullptr);
    // Side one had already filled its outputs; clearing them shows the caller nothing taken if the
    // wait ends in an error.
    if (e.path1) e.path1->clear();
    if (e.wnode1) *e.wnode1 = nullptr;
    return r;
}

int try_attempt(LockQueueElement& e) {
    return e.inode2 ? try_get_path2(e) : try_get_path(e.inode1, e.name1, e.path1, e.wnode1);
}

// Retries a parked attempt for its owner; the locks it takes are the owner's.
void queue_element_wakeup(LockQueueElement* e) {
    // The owner has its result but has not yet run to unlink the element; another try could take
    // the locks twice.
    if (e->done) return;
    int r = try_attempt(*e);
    if (r == -EAGAIN) return;
    e->result = r;
    e->done = true;
    e->cond.notify_one();
}

// Appends the element, sleeps with the mutex released, and unlinks the element once it is done.
// The element lives on the caller's stack, so it must leave the list before this returns; the
// mutex is held again by then.
int wait_path(LockQueueElement** list, LockQueueElement* e, std::unique_lock<std::mutex>& table_lock) {
    LockQueueElement** tail = list;
    while (*tail) tail = &(*tail)->next;
    e->next = nullptr;
    *tail = e;
    e->cond.wait(table_lock, [e] { return e->done; });
    LockQueueElement** link = list;
    while (*link != e) link = &(*link)->next;
    *link = e->next;
    return e->result;
}

}  // namespace

// Walks to the root twice, first to sum the lengths, then to fill from the end. For "bc" under "a"
// under the root, len is 5: "bc" lands at 3, "/" at 2, "a" at 1 and "/" at 0. The root gives "/",
// so the result is never empty, which return_inode_ref relies on.
std::string build_path(const Inode* bottom) {
    size_t len = 0;
    for (const Inode* p = bottom; p->nodeid != kMountPointNodeId; p = p->parent) len += 1 + p->name.size();
    if (len == 0) return "/";
    std::string path;
    path.reserve(std::max<size_t>(1024, len));
    path.resize(len);
    size_t end = len;
    for (const Inode* p = bottom; p->nodeid != kMountPointNodeId; p = p->parent) {
        end -= p->name.size();
        memcpy(path.data() + end, p->name.data(), p->name.size());
        path[--end] = '/';
    }
    return path;
}

// Runs one attempt and parks it on -EAGAIN; on return the caller owns all the locks or none. After
// a failure, `last1` and `last2` say whether the guard was the final reference, so that the caller
// can try to invalidate the inode once the mutex is released.
int ZelFs::lock_paths(LockQueueElement& attempt, std::unique_lock<std::mutex>& table_lock, bool* last1,
                      bool* last2) {
    // Guard references keep the inodes the attempt starts from while it waits.
    ++attempt.inode1->ref_cnt;
    if (attempt.inode2) ++attempt.inode2->ref_cnt;
    int r = try_attempt(attempt);
    if (r == -EAGAIN) r = wait_path(&lock_wait_list_, &attempt, table_lock);
    // With one directory on both sides only the last drop can reach 0.
    *last1 = --attempt.inode1->ref_cnt == 0 && r != 0;
    // A successful attempt may start at the root, whose count the locks do not raise, so a 0
    // matters only on failure.
    if (attempt.inode2) *last2 = --attempt.inode2->ref_cnt == 0 && r != 0;
    return r;
}

// Needs inodes_mutex_. Retries in order of arrival, passing over those still blocked. Each owner
// unlinks its own element later, so `next` stays valid through the loop.
void ZelFs::wake_lock_waiters() {
    for (LockQueueElement* e = lock_wait_list_; e; e = e->next) queue_element_wakeup(e);
}

// Retries no waiter, because waiters are blocked by path locks and not by counts; a count of 0
// starts no invalidation here.
void ZelFs::drop_ref(Inode* inode) {
    std::lock_guard lock(inodes_mutex_);
    --inode->ref_cnt;
}

InodeRef ZelFs::get_inode_ref(uint64_t nodeid, InodeRefPathType type) {
    InodeRef ref;
    Inode* inode;
    int r;
    bool invalidate;
    {
        std::unique_lock lock(inodes_mutex_);
        auto it = inodes_.find(nodeid);
        if (it == inodes_.end()) return ref;
        inode = it->second;
        // A pin raises the count without any path lock; its empty path is how return_inode_ref
        // tells it from a lock.
        if (type == INODE_REF_PIN) {
            ++inode->ref_cnt;
            ref.inode = inode;
            return ref;
        }
        LockQueueElement attempt;
        attempt.inode1 = inode;
        attempt.path1 = &ref.path;
        attempt.wnode1 = type == INODE_REF_WRITE ? &ref.inode : nullptr;
        r = lock_paths(attempt, lock, &invalidate);
    }
    if (r != 0) {
        ZLOG_ERROR("get inode ` failed with ` trying to invalidate `", nodeid, r, bool_text(invalidate));
        if (invalidate) try_invalidate_inode(nodeid, 0, true);
        return ref;
    }
    if (FLAGS_enable_locking_debug_logs) {
        ZLOG_DEBUG("locking ipath ` with `lock", ref.path, lock_text(type == INODE_REF_WRITE));
    }
    ref.write_locked = type == INODE_REF_WRITE;
    ref.inode = inode;
    return ref;
}

// A set `parent` marks success; `inode` may still be null then, when the name has no live child.
ParentRef ZelFs::get_inode_ref(uint64_t parent_nodeid, std::string_view name) {
    ParentRef ref;
    DirInode* dir;
    int r;
    bool invalidate;
    {
        std::unique_lock lock(inodes_mutex_);
        auto it = inodes_.find(parent_nodeid);
        if (it == inodes_.end()) return ref;
        RELEASE_ASSERT(it->second->is_dir());
        dir = static_cast<DirInode*>(it->second);
        LockQueueElement attempt;
        attempt.inode1 = dir;
        attempt.path1 = &ref.path;
        attempt.name1 = name;
        attempt.wnode1 = &ref.inode;
        r = lock_paths(attempt, lock, &invalidate);
    }
    if (r != 0) {
        ZLOG_ERROR("get inode ` and name ` failed with ` trying to invalidate `", parent_nodeid, name, r,
                   bool_text(invalidate));
        if (invalidate) try_invalidate_inode(parent_nodeid, 0, true);
        return ref;
    }
    if (FLAGS_enable_locking_debug_logs) {
        ZLOG_DEBUG("locking path ` and name ` with `lock", ref.path, name, lock_text(ref.inode != nullptr));
    }
    ref.parent = dir;
    return ref;
}

ParentRef2 ZelFs::get_inode_ref(uint64_t parent_nodeid1, std::string_view name1, uint64_t parent_nodeid2,
                                std::string_view name2) {
    ParentRef2 ref;
    DirInode* dir1;
    DirInode* dir2;
    int r;
    bool invalidate1;
    bool invalidate2;
    {
        std::unique_lock lock(inodes_mutex_);
        auto it1 = inodes_.find(parent_nodeid1);
        auto it2 = inodes_.find(parent_nodeid2);
        if (it1 == inodes_.end() || it2 == inodes_.end()) return ref;
        RELEASE_ASSERT(it1->second->is_dir());
        RELEASE_ASSERT(it2->second->is_dir());
        dir1 = static_cast<DirInode*>(it1->second);
        dir2 = static_cast<DirInode*>(it2->second);
        LockQueueElement attempt;
        attempt.inode1 = dir1;
        attempt.path1 = &ref.ref1.path;
        attempt.name1 = name1;
        attempt.wnode1 = &ref.ref1.inode;
        attempt.inode2 = dir2;
        attempt.path2 = &ref.ref2.path;
        attempt.name2 = name2;
        attempt.wnode2 = &ref.ref2.inode;
        r = lock_paths(attempt, lock, &invalidate1, &invalidate2);
    }
    if (r != 0) {
        ZLOG_ERROR("get inode `:`  `:` failed with ` trying to invalidate ` `", parent_nodeid1, name1,
                   parent_nodeid2, name2, r, bool_text(invalidate1), bool_text(invalidate2));
        if (invalidate1) try_invalidate_inode(parent_nodeid1, 0, true);
        if (invalidate2) try_invalidate_inode(parent_nodeid2, 0, true);
        return ref;
    }
    if (FLAGS_enable_locking_debug_logs) {
        ZLOG_DEBUG("locking path1 ` and name1 ` with `lock", ref.ref1.path, name1,
                   lock_text(ref.ref1.inode != nullptr));
        ZLOG_DEBUG("locking path2 ` and name2 ` with `lock", ref.ref2.path, name2,
                   lock_text(ref.ref2.inode != nullptr));
    }
    ref.ref1.parent = dir1;
    ref.ref2.parent = dir2;
    return ref;
}

void ZelFs::return_inode_ref(const InodeRef& ref) {
    if (!ref.inode) return;
    // Copied while our reference still holds the inode; once the mutex is released, the inode must
    // not be read through `ref`.
    uint64_t nodeid = ref.inode->nodeid;
    int32_t left;
    {
        std::lock_guard lock(inodes_mutex_);
        if (!ref.path.empty()) {
            if (FLAGS_enable_locking_debug_logs) {
                ZLOG_DEBUG("unlocking path ` with `lock", ref.path, lock_text(ref.write_locked));
            }
            if (ref.write_locked) {
                RELEASE_ASSERT(ref.inode->nodeid != kMountPointNodeId);
                unlock_path(ref.inode->parent, ref.inode, nullptr);
            } else {
                unlock_path(ref.inode, nullptr, nullptr);
            }
            left = ref.inode->ref_cnt;
            // Runs before the mutex is released, so parked attempts are retried ahead of new ones.
            wake_lock_waiters();
        } else {
            left = --ref.inode->ref_cnt;
        }
    }
    if (left == 0) try_invalidate_inode(nodeid, 0, true);
}

// Needs inodes_mutex_. Reports at most one inode left without references, the child before the
// parent, as a nodeid to invalidate after the mutex is released; 0 means none.
uint64_t ZelFs::release_parent_ref(const ParentRef& ref) {
    if (FLAGS_enable_locking_debug_logs) {
        ZLOG_DEBUG("unlocking path ` and name with `lock", ref.path, lock_text(ref.inode != nullptr));
    }
    unlock_path(ref.parent, ref.inode, nullptr);
    if (ref.inode && ref.inode->ref_cnt == 0) return ref.inode->nodeid;
    if (ref.parent->ref_cnt == 0) return ref.parent->nodeid;
    return 0;
}

void ZelFs::return_inode_ref(const ParentRef& ref) {
    if (!ref.parent) return;
    uint64_t unreferenced;
    {
        std::lock_guard lock(inodes_mutex_);
        unreferenced = release_parent_ref(ref);
        wake_lock_waiters();
    }
    if (unreferenced) try_invalidate_inode(unreferenced, 0, true);
}

// Both sides are unlocked before the waiters are retried, so an attempt that needs inodes of both
// can succeed in that one pass.
void ZelFs::return_inode_ref(const ParentRef2& ref) {
    uint64_t unreferenced1 = 0;
    uint64_t unreferenced2 = 0;
    {
        std::lock_guard lock(inodes_mutex_);
        // A parent below the root that is shared by both sides and held by nothing else has a
        // count of 2: it is 1 after side one, so not reported there, and 0 after side two.
        if (ref.ref1.parent) unreferenced1 = release_parent_ref(ref.ref1);
        if (ref.ref2.parent) unreferenced2 = release_parent_ref(ref.ref2);
        wake_lock_waiters();
    }
    if (unreferenced1) try_invalidate_inode(unreferenced1, 0, true);
    if (unreferenced2) try_invalidate_inode(unreferenced2, 0, true);
}

}  // namespace ZelFileSystem
