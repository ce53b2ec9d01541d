// Inode eviction. The inode table only shrinks when the kernel forgets
// inodes, and it forgets them only once their entries leave its cache: past
// the limit, this asks the kernel to drop the entries of the most evictable
// inodes, and their FORGETs remove them.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <queue>
#include <vector>

#include "keltan/thread/timer.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "src/fs/zelfs_bg_service.h"

namespace ZelFileSystem {

namespace {

using Clock = std::chrono::steady_clock;

int64_t us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

constexpr int64_t kSlowNotifyUs = 1'000'000;

// Off for good once the kernel cannot take notifications or the device is gone.
thread_local bool support_fuse_invalidate = true;
thread_local bool force_invalidate = false;

struct SortableDentry {
    uint64_t parent_nodeid;
    uint64_t nodeid;
    bool is_dir;
    bool is_empty_dir;
    std::string name;
};

// Whether a is more evictable than b: files (oldest first), then empty
// directories (oldest first), then non-empty directories (newest first, so
// that children go before the directories holding them).
struct SortableDentryComparator {
    bool operator()(const SortableDentry& a, const SortableDentry& b) const {
        if (a.is_dir != b.is_dir) return !a.is_dir;
        if (!a.is_dir) return a.nodeid < b.nodeid;
        if (a.is_empty_dir != b.is_empty_dir) return a.is_empty_dir;
        return a.is_empty_dir ? a.nodeid < b.nodeid : a.nodeid > b.nodeid;
    }
};

// One timer tick of the eviction thread; returns the next interval.
struct EvictionTick {
    ZelFs* fs;
    uint64_t limit;
    uint64_t interval_us;

    uint64_t run() {
        ZELFS_FAULT_POINT(FI_Reverse_Invalidate_Inode_Forcefully, [] { force_invalidate = true; });
        bool mounted;
        {
            std::lock_guard lock(fs->session_mutex);
            mounted = fs->session != nullptr;
        }
        if ((force_invalidate || mounted) && support_fuse_invalidate) {
            const int r = fs->for_each_evictable_inodes(
                limit, [this](const DentryView& view) { return fs->reverse_invalidate_kernel_entry(view); });
            if (r == -ENOSYS || r == -EBADF) support_fuse_invalidate = false;
        }
        return interval_us;
    }
};

}  // namespace

int ZelFs::for_each_evictable_inodes(unsigned long limit, const DentryCallback& callback) {
    std::unique_lock table(inodes_mutex_);
    uint64_t live = inodes_.size();
    if (staged_cache_) {
        const uint64_t staged = staged_cache_->size();
        if (live + staged <= limit) return 0;
        const uint64_t keep = limit > live ? limit - live : 0;
        const auto start = Clock::now();
        const size_t evicted = staged_cache_->shrink_to(keep);
        ZLOG_INFO("evicted ` staged node, costed: ` us", evicted, us_since(start));
        if (keep != 0) {
            table.unlock();
            malloc_trim(0);
            return 0;
        }
        live = inodes_.size();
    }
    if (live <= limit) return 0;

    const uint64_t reclaim = live - limit;
    const auto scan_start = Clock::now();
    // Top: the least evictable of the chosen, dropped whenever one too many.
    std::vector<SortableDentry> room;
    room.reserve(reclaim + 1);
    std::priority_queue<SortableDentry, std::vector<SortableDentry>, SortableDentryComparator> heap(
        SortableDentryComparator{}, std::move(room));
    uint64_t non_empty_dirs = 0;
    for (const auto& [nodeid, inode] : inodes_) {
        if (stop_.load()) break;
        if (nodeid == kMountPointNodeId) continue;
        const bool is_dir = inode->is_dir();
        const bool is_empty = is_dir && static_cast<DirInode*>(inode)->children.empty();
        heap.push({inode->parent_nodeid, nodeid, is_dir, is_empty, inode->name});
        if (is_dir && !is_empty) ++non_empty_dirs;
        if (heap.size() > reclaim) {
            if (heap.top().is_dir && !heap.top().is_empty_dir) --non_empty_dirs;
            heap.pop();
            // Later inodes cannot beat what is chosen once only files and
            // empty directories are: those are taken oldest first.
            if (non_empty_dirs == 0) break;
        }
    }
    table.unlock();
    const int64_t scan_cost = us_since(scan_start);

    const auto callback_start = Clock::now();
    while (!heap.empty() && !stop_.load()) {
        const SortableDentry& d = heap.top();
        const int r = callback(DentryView{d.parent_nodeid, d.nodeid, d.name});
        if (r == -ENOSYS || r == -EBADF) return r;
        heap.pop();
    }
    ZLOG_INFO("drop_cached_inodes scan cost ` us, callback cost ` us, reclaim_count: `", scan_cost,
              us_since(callback_start), reclaim);
    malloc_trim(0);
    return 0;
}

int ZelFs::reverse_invalidate_kernel_entry(const DentryView& view) {
    std::lock_guard lock(session_mutex);
    if (!session) return -ENOTCONN;
    const auto start = Clock::now();
    const int r = fuse_lowlevel_notify_inval_entry(session, view.parent_nodeid, view.name.data(), view.name.size());
    // libfuse answers with the negative errno; errno itself may be stale.
    const int err = r < 0 ? -r : 0;
    const int64_t cost = us_since(start);
    if (cost > kSlowNotifyUs) {
        ZLOG_WARN("fuse_lowlevel_notify_inval_entry (`, `, `), r `, errno `, cost `", view.parent_nodeid, view.name,
                  view.nodeid, r, err, cost);
    }
    if (r == 0) return 0;
    switch (err) {
        case EBADF:
            ZLOG_WARN("fuse mountpoint is already unmounted!");
            break;
        case ENOSYS:
            ZLOG_WARN("fuse_lowlevel_notify_inval_entry are not supported!");
            break;
        case ENOENT:  // the kernel did not have the entry cached
            return 0;
        default:
            ZLOG_INFO("fuse_lowlevel_notify_inval_entry (`, `, `), r `, errno `", view.parent_nodeid, view.name,
                      view.nodeid, r, err);
    }
    return -err;
}

int ZelFs::run_reverse_invalidate() {
    if (start_service_runtime("inode eviction") != 0) return -1;
    EvictionTick tick{this, std::max(options_.inode_cache_eviction_threshold, options_.max_inode_cache_count),
                      options_.inode_cache_eviction_interval_ms * 1000};
    if (tick.limit == 0 || tick.interval_us == 0) return stop_service_runtime();
    {
        keltan::Timer timer(tick.interval_us, {&tick, [](void* t) { return static_cast<EvictionTick*>(t)->run(); }});
        sleep_until_stopped(stop_);
    }
    return stop_service_runtime();
}

}  // namespace ZelFileSystem
