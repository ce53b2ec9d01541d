#include "keltan/fs/cache/file_cache_pool.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/fiemap_request.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/fs/path.h"
#include "keltan/thread/clock.h"
#include "keltan/thread/spinlock.h"

namespace keltan::fs {

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr const char* kProbeFile = "/.keltan_fiemap_probe";
constexpr off_t kHoleProbeOffset = 1 << 20;

using Lock = locker<keltan::mutex>;

int unsupported() {
    errno = ENOSYS;
    return -1;
}

// Removes the probe file when it goes, unless it was there before the probe.
struct ProbeFile {
    ProbeFile(IFileSystem* fs) : fs(fs) {
        struct stat st;
        existed = fs->stat(kProbeFile, &st) == 0;
        file.reset(fs->open(kProbeFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    }
    ~ProbeFile() {
        file.reset();
        if (!existed) fs->unlink(kProbeFile);
    }
    IFileSystem* fs;
    bool existed;
    std::unique_ptr<IFile> file;
};

}  // namespace

uint64_t FileCachePool::calcWaterMark(uint64_t capacity, uint64_t reserved) {
    uint64_t w = uint64_t(double(capacity * 90) * 0.01);
    if (capacity > reserved && w < capacity - reserved) w = capacity - reserved;
    return w;
}

FileCachePool::FileCachePool(IFileSystem* mediaFs, uint64_t capacityGB, uint64_t periodUs, uint64_t diskFloor,
                             uint64_t refillUnit, uint64_t storeLifetimeUs)
    : ICachePool(0, 128, UINT32_MAX, false, storeLifetimeUs),
      mediaFs_(mediaFs),
      capacityGB_(capacityGB),
      periodUs_(periodUs),
      diskFloor_(diskFloor),
      refillUnit_(refillUnit) {
    uint64_t capacity = capacityGB_ * kGiB;
    waterMark_ = calcWaterMark(capacity, 50 * kGiB);
    riskMark_ = std::max<int64_t>(int64_t(capacity + waterMark_) >> 1, int64_t(capacity) - int64_t(5 * kGiB));
    diskCheckBytes_ = std::max<uint64_t>(diskFloor_ / 8, refillUnit_);
}

FileCachePool::~FileCachePool() {
    stores_clear();
    delete mediaFs_;
}

int FileCachePool::set_quota(std::string_view, uint64_t) {
    return unsupported();
}
int FileCachePool::stat(CacheStat*, std::string_view) {
    return unsupported();
}
int FileCachePool::evict(std::string_view) {
    return unsupported();
}
int FileCachePool::evict(uint64_t) {
    return unsupported();
}
int FileCachePool::rename(std::string_view, std::string_view) {
    return unsupported();
}

// Leaves the pool as it is: a full pool refuses writes until eviction frees room.
void FileCachePool::eviction() {}

uint64_t FileCachePool::timerHandler() {
    if (!evicting_.exchange(true)) {
        eviction();
        evicting_.store(false);
    }
    return 0;
}

void FileCachePool::probeFiemap() {
    probeHoles();
    ProbeFile probe(mediaFs_);
    if (!probe.file) {
        LOG_ERROR("fiemap probe file open failed", ' ', ERRNO());
        return;
    }
    std::unique_ptr<char, decltype(&free)> zeros(static_cast<char*>(aligned_alloc(4096, 4096)), &free);
    memset(zeros.get(), 0, 4096);
    if (probe.file->pwrite(zeros.get(), 4096, 0) != 4096) {
        LOG_INFO("fiemap probe write failed, errno `", ERRNO());
        return;
    }
    FiemapRequest<1> req(0, 4096);
    if (probe.file->fiemap(req.map()) != 0 || req.mapped() == 0) {
        LOG_INFO("fiemap not supported on this filesystem, errno `", ERRNO());
        return;
    }
    if (req.extent(0).fe_flags & FIEMAP_EXTENT_UNKNOWN) {
        LOG_INFO("fiemap returns UNKNOWN extents, falling back to range tracking");
        return;
    }
    fiemapUsable_ = true;
}

// A file written only far from its start must show its start as a hole;
// where it does not, the data and holes of media files say nothing.
void FileCachePool::probeHoles() {
    ProbeFile probe(mediaFs_);
    if (!probe.file) return;
    std::unique_ptr<char, decltype(&free)> block(static_cast<char*>(aligned_alloc(4096, 4096)), &free);
    memset(block.get(), 'p', 4096);
    holesReported_ = probe.file->ftruncate(0) == 0 && probe.file->pwrite(block.get(), 4096, kHoleProbeOffset) == 4096 &&
                     probe.file->lseek(0, SEEK_DATA) == kHoleProbeOffset;
    if (!holesReported_) LOG_INFO("the media file system reports no holes: cached ranges of earlier runs are forgotten");
}

IFile* FileCachePool::openMedia(std::string_view name, int flags, mode_t mode) {
    if (name.empty() || name[0] != '/') LOG_ERROR_RETURN(EINVAL, nullptr, "pathname is invalid, path : ", name);
    std::string_view dir = name;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    dir = dir.substr(0, dir.rfind('/') + 1);
    // Directories only their owner can enter: no file mode below them exposes cached bytes.
    if (mkdir_recursive(dir, mediaFs_, 0700) < 0) LOG_ERRNO_RETURN(0, nullptr, "mkdir failed, path : ", name);
    std::string path(name);
    IFile* file = mediaFs_->open(path.c_str(), flags | O_NOFOLLOW, mode);
    if (!file) {
        LOG_ERRNO_RETURN(0, nullptr, "cache store open failed, pathname : `, flags : `, mode : `", name, flags,
                         unsigned(mode));
    }
    return file;
}

ICacheStore* FileCachePool::do_open(std::string_view name, int flags, mode_t mode) {
    Lock lock(mutex_);
    // The cache bits stay with the store; the media file gets the open flags.
    IFile* media = openMedia(name, flags & ~int(0xff000000), mode);
    if (!media) return nullptr;
    std::string key(name);
    auto it = files_.find(key);
    if (it == files_.end()) {
        it = files_.emplace(key, std::make_unique<LruEntry>()).first;
        it->second->lruIndex = lru_.push_front(it);
        lruFront_.store(it->second->lruIndex, std::memory_order_release);
        it->second->openCount = 1;
        it->second->size = 0;
    } else {
        lru_.access(it->second->lruIndex);
        lruFront_.store(it->second->lruIndex, std::memory_order_release);
        it->second->openCount++;
    }
    return new FileCacheStore(this, media, refillUnit_, it);
}

void FileCachePool::updateLru(LruIter entry) {
    // Readers of one hot file would otherwise queue on the mutex for nothing.
    if (lruFront_.load(std::memory_order_acquire) == entry->second->lruIndex) return;
    Lock lock(mutex_);
    lru_.access(entry->second->lruIndex);
    lruFront_.store(lru_.front(), std::memory_order_release);
}

void FileCachePool::removeOpenFile(LruIter entry) {
    Lock lock(mutex_);
    entry->second->openCount--;
}

int64_t FileCachePool::updateSpace(LruIter entry, IFile* file) {
    Lock lock(mutex_);
    struct stat st;
    if (file->fstat(&st) < 0) {
        LOG_ERROR("fstat failed", ' ', ERRNO());
        return 0;
    }
    LruEntry& e = *entry->second;
    int64_t now_size = int64_t(st.st_blocks) * 512;
    int64_t delta = now_size - e.size;
    totalUsed_ += delta;
    e.size = now_size;
    if (delta > 0) bytesSinceCheck_ += delta;
    if (totalUsed_ >= riskMark_) {
        LOG_WARN("pwrite is so heavy, totalUsed:`,riskMark:` || lruEntry->size = `", totalUsed_, riskMark_, e.size);
        full_.store(true);
    } else if (diskFloor_) {
        uint64_t now = __update_now();
        if (bytesSinceCheck_ >= diskCheckBytes_ || now - lastCheckTime_ > 199999) {
            bytesSinceCheck_ = 0;
            lastCheckTime_ = now;
            if (diskSpaceLow()) {
                LOG_WARN("disk free space below floor `, force recycle", diskFloor_);
                full_.store(true);
            }
        }
    }
    return delta;
}

bool FileCachePool::diskSpaceLow() {
    struct statvfs st;
    if (mediaFs_->statvfs("/", &st) < 0) {
        LOG_ERROR("statvfs failed, error code : `", ERRNO());
        return false;
    }
    return uint64_t(st.f_bavail) * st.f_frsize < diskFloor_;
}

}  // namespace keltan::fs
