// What the file system keeps for the random writers of all files: the disk
// taken by their staging files, the free space left for them, and the size
// of the stored version their clean chunks come from.

#include <sys/statvfs.h>
#include <time.h>

#include <cerrno>
#include <mutex>

#include "src/common/zelfs_log.h"
#include "src/fs/write/random_write_context.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// A sample of the free space is trusted this long, corrected by the growth
// of the staging files since, so that a write normally costs no fstatvfs.
constexpr int64_t kStagingSampleValidNs = 100'000'000;

int64_t steady_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint64_t corrected_free(uint64_t free, int64_t usage_then, int64_t usage_now) {
    const int64_t growth = usage_now - usage_then;
    if (growth <= 0) return free;
    return uint64_t(growth) >= free ? 0 : free - uint64_t(growth);
}

int free_bytes_of(int fd, uint64_t* free) {
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) != 0) {
        const int e = errno;
        ZLOG_ERROR("fstatvfs failed for staging file fd `: `", fd, -e);
        return -e;
    }
    *free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    return 0;
}

}  // namespace

int ZelFs::staging_disk_avail(int fd, uint64_t* avail) {
    const int64_t now = steady_ns();
    {
        std::lock_guard lock(staging_sample_lock_);
        if (staging_sample_time_ns_ != 0 && now - staging_sample_time_ns_ < kStagingSampleValidNs) {
            *avail = corrected_free(staging_sample_free_, staging_sample_usage_, staging_disk_usage_.load());
            return 0;
        }
    }
    const int64_t usage = staging_disk_usage_.load();
    uint64_t free = 0;
    if (const int r = free_bytes_of(fd, &free); r < 0) return r;
    const int64_t taken = steady_ns();
    {
        std::lock_guard lock(staging_sample_lock_);
        staging_sample_free_ = free;
        staging_sample_usage_ = usage;
        staging_sample_time_ns_ = taken;
        *avail = corrected_free(free, usage, staging_disk_usage_.load());
    }
    return 0;
}

void ZelFs::staging_disk_usage_update(int64_t old_bytes, int64_t new_bytes) {
    if (old_bytes == new_bytes || old_bytes < 0 || new_bytes < 0) return;
    if (new_bytes > old_bytes) {
        staging_disk_usage_.fetch_add(new_bytes - old_bytes);
        return;
    }
    const int64_t shrink = old_bytes - new_bytes;
    int64_t total = staging_disk_usage_.load();
    while (!staging_disk_usage_.compare_exchange_weak(total, shrink < total ? total - shrink : 0)) {
    }
}

void ZelFs::resync_randwrite_remote_size(Inode* inode) {
    if (writer_mode_ != WRITER_RANDOM || inode->type != INODE_FILE) return;
    auto* file = static_cast<FileInode*>(inode);
    RandomWriteContext* ctx = file->rw_ctx;
    if (file->dirty || !ctx || ctx->remote_size == uint64_t(file->size)) return;
    ZLOG_INFO("resync remote_size ` -> `, nodeid `, path `", ctx->remote_size, file->size, file->nodeid,
              ctx->upload_path);
    ctx->remote_size = uint64_t(file->size);
}

}  // namespace ZelFileSystem
