/*
 * Tracks the media files that hold cached bytes and how much disk they take. A name is in the hot
 * index, with size and open count, or in the inactive or idle tier as a bare name; opening it
 * makes it hot, and the least recently used closed ones sink back. Init probes the media,
 * registers what is there and only then starts the eviction timer. Stores report reads through
 * updateLru and writes through updateSpace, which marks the pool full near its limits until an
 * eviction pass clears the mark. mutex_ guards the indexes and totals.
 */
#include "keltan/fs/cache/file_cache_pool.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/fiemap_request.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/fs/path.h"
#include "keltan/fs/walker.h"
#include "keltan/thread/clock.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timer.h"

namespace keltan::fs {

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
// Leaves 256 unwritten pages of 4096 bytes before the probe's only data.
constexpr off_t kHoleProbeOffset = 1 << 20;

using Lock = locker<keltan::mutex>;

int unsupported() {
    errno = ENOSYS;
    return -1;
}

// Removes the probe file when it goes, unless it was there before the probe.
struct ProbeFile {
    // The stat must come before the open, since O_CREAT would make the file exist either way.
    // O_NOFOLLOW keeps the probe from writing through a link of that name.
    ProbeFile(IFileSystem* fs) : fs(fs) {
        struct stat st;
        existed = fs->stat(FileCachePool::kFiemapProbeFile, &st) == 0;
        file.reset(fs->open(FileCachePool::kFiemapProbeFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    }
    ~ProbeFile() {
        // Closed first, so that the unlink does not act on a file still open here.
        file.reset();
        if (!existed) fs->unlink(FileCachePool::kFiemapProbeFile);
    }
    IFileSystem* fs;
    bool existed;
    std::unique_ptr<IFile> file;
};

}  // namespace

// The larger of 90% of the capacity and the capacity less the reserve. With a reserve of 50 GiB,
// 100 GiB gives 90 (against 50) and 1000 GiB gives 950 (against 900). The first comparison keeps
// the unsigned subtraction from wrapping when the capacity is below the reserve.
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
    // Halfway from the water mark to the capacity, or 5 GiB below the capacity if that is higher:
    // 95 GiB for 100, 995 GiB for 1000. Signed, because a capacity under 5 GiB makes the second
    // term negative.
    riskMark_ = std::max<int64_t>(int64_t(capacity + waterMark_) >> 1, int64_t(capacity) - int64_t(5 * kGiB));
    // Free space is looked at again after growth of an eighth of the floor, 1 GiB for a floor of 8
    // GiB, but not before one refill unit has been written.
    diskCheckBytes_ = std::max<uint64_t>(diskFloor_ / 8, refillUnit_);
}

FileCachePool::~FileCachePool() {
    // Makes a running pass leave its loops early, so that the wait below is short.
    stopping_.store(true);
    if (timer_) {
        while (evicting_.load()) keltan::thread_usleep(1);
        delete timer_;
    }
    // Stores hold files of mediaFs_ and entries of this pool, so they go while both still exist.
    stores_clear();
    delete mediaFs_;
}

// The order matters: a probe file made here is gone again before the scan could count it, and the
// scan has filled totalUsed_ before the first timed pass reads it.
int FileCachePool::Init() {
    probeFiemap();
    traverseDir("/");
    timer_ = new Timer(periodUs_, Timer::callback::make<&FileCachePool::timerHandler>(this));
    return 0;
}

int FileCachePool::traverseDir(std::string_view root) {
    // The result of insertFile is ignored, so one file that cannot be examined does not stop the
    // scan.
    for (std::string_view path : Enumerable<Walker>(new Walker(mediaFs_, root))) insertFile(path);
    return 0;
}

int FileCachePool::insertFile(std::string_view name) {
    std::string path(name);
    struct stat st;
    // A link or any other entry that is not a regular file is not the pool's:
    // counting it would one day have eviction truncate what it points at.
    if (mediaFs_->lstat(path.c_str(), &st) < 0) LOG_ERRNO_RETURN(0, -1, "stat failed, name : `", name);
    if (!S_ISREG(st.st_mode)) {
        LOG_INFO("not a regular file, left alone, name : `", name);
        return 0;
    }
    Lock lock(mutex_);
    // A name already known stays where it is; the hot index is walked once.
    if (inactive_.contains(path) || idle_.contains(path)) return 0;
    auto [it, added] = files_.try_emplace(std::move(path));
    if (!added) return 0;
    it->second = std::make_unique<LruEntry>();
    LruEntry& e = *it->second;
    // The LRU keeps the map iterator and the entry keeps its LRU index, so each can be reached
    // from the other.
    e.lruIndex = lru_.push_front(it);
    touchFront();
    e.openCount = 0;
    // st_blocks counts 512-byte units actually allocated, so a sparse 1 GiB file with 8 blocks
    // counts as 4096 bytes.
    e.size = int64_t(st.st_blocks) * 512;
    totalUsed_ += e.size;
    // A large directory would otherwise overfill the hot index. Demoted names stay counted in
    // totalUsed_.
    demoteToCold();
    return 0;
}

int FileCachePool::set_quota(std::string_view, uint64_t) {
    return unsupported();
}
int FileCachePool::stat(CacheStat*, std::string_view) {
    return unsupported();
}
int FileCachePool::evict(uint64_t) {
    return unsupported();
}
int FileCachePool::rename(std::string_view, std::string_view) {
    return unsupported();
}

void FileCachePool::probeFiemap() {
    // Runs first, so that the early returns below cannot skip it.
    probeHoles();
    ProbeFile probe(mediaFs_);
    if (!probe.file) {
        LOG_ERROR("fiemap probe file open failed", ' ', ERRNO());
        return;
    }
    // Buffer, length and offset are all multiples of 4096, which suits a media file system using
    // direct I/O.
    std::unique_ptr<char, decltype(&free)> zeros(static_cast<char*>(aligned_alloc(4096, 4096)), &free);
    memset(zeros.get(), 0, 4096);
    if (probe.file->pwrite(zeros.get(), 4096, 0) != 4096) {
        LOG_INFO("fiemap probe write failed, errno `", ERRNO());
        return;
    }
    FiemapRequest<1> req(0, 4096);
    // The page just written has to show up, so a successful call that maps no extent counts as no
    // support.
    if (probe.file->fiemap(req.map()) != 0 || req.mapped() == 0) {
        LOG_INFO("fiemap not supported on this filesystem, errno `", ERRNO());
        return;
    }
    // An extent of unknown location, such as data not yet allocated on disk, cannot be relied on
    // to tell which ranges are cached.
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
    // Truncating first drops what an existing probe file held. SEEK_DATA from 0 must then give
    // exactly 1048576; a file system that does not track holes gives 0.
    holesReported_ = probe.file->ftruncate(0) == 0 && probe.file->pwrite(block.get(), 4096, kHoleProbeOffset) == 4096 &&
                     probe.file->lseek(0, SEEK_DATA) == kHoleProbeOffset;
    if (!holesReported_) LOG_INFO("the media file system reports no holes: cached ranges of earlier runs are forgotten");
}

IFile* FileCachePool::openMedia(std::string_view name, int flags, mode_t mode) {
    if (name.empty() || name[0] != '/') LOG_ERROR_RETURN(EINVAL, nullptr, "pathname is invalid, path : ", name);
    std::string_view dir = name;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // The parent with its trailing slash: "/a/b" and "/a/b//" both give "/a/", and "/" stays "/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    // Directories only their owner can enter: no file mode below them exposes cached bytes.
    if (mkdir_recursive(dir, mediaFs_, 0700) < 0) LOG_ERRNO_RETURN(0, nullptr, "mkdir failed, path : ", name);
    std::string path(name);
    // A link as the last component makes the open fail, so cached bytes do not end up in its
    // target.
    IFile* file = mediaFs_->open(path.c_str(), flags | O_NOFOLLOW, mode);
    if (!file) {
        LOG_ERRNO_RETURN(0, nullptr, "cache store open failed, pathname : `, flags : `, mode : `", name, flags,
                         unsigned(mode));
    }
    return file;
}

ICacheStore* FileCachePool::do_open(std::string_view name, int flags, mode_t mode) {
    // Held across the media open as well, so that eviction cannot unlink a cold file between its
    // open and its promotion.
    Lock lock(mutex_);
    // The cache bits stay with the store; the media file gets the open flags.
    IFile* media = openMedia(name, flags & ~int(0xff000000), mode);
    if (!media) return nullptr;
    // Must precede the lookup: a cold name is then found with its measured size, and only a name
    // in no tier is added below.
    promoteToHot(name, media);
    auto it = files_.find(name);
    if (it == files_.end()) {
        it = files_.emplace(std::string(name), std::make_unique<LruEntry>()).first;
        it->second->lruIndex = lru_.push_front(it);
        it->second->openCount = 1;
        // Whatever the file occupies enters the total with the first updateSpace, as the
        // difference from 0.
        it->second->size = 0;
    } else {
        lru_.access(it->second->lruIndex);
        it->second->openCount++;
    }
    touchFront();
    // The open count is already raised, so the entry just opened cannot be demoted here.
    demoteToCold();
    return new FileCacheStore(this, media, refillUnit_, it);
}

// Called with mutex_ held after the LRU changes, so that updateLru can compare against the front
// without the mutex.
void FileCachePool::touchFront() {
    lruFront_.store(lru_.front(), std::memory_order_release);
}

void FileCachePool::promoteToHot(std::string_view name, IFile* media) {
    if (files_.find(name) != files_.end()) {
        hotHits_++;
        return;
    }
    ColdCacheTier* tier;
    if (inactive_.contains(name)) {
        tier = &inactive_;
        inactiveHits_++;
    } else if (idle_.contains(name)) {
        tier = &idle_;
        idleHits_++;
    } else {
        return;  // a new file
    }
    tier->remove(name);
    // The 10000th promotion since the last adjustment triggers the next one; hits on hot names do
    // not count towards it.
    if (++promotions_ > 9999) adaptThresholds();
    // Measured again: the file may have changed while it was cold. It stayed
    // counted in totalUsed_ all along.
    struct stat st;
    int64_t size = media->fstat(&st) == 0 ? int64_t(st.st_blocks) * 512 : 0;
    auto it = files_.emplace(std::string(name), std::make_unique<LruEntry>()).first;
    it->second->lruIndex = lru_.push_front(it);
    // do_open raises the count when it finds the entry.
    it->second->openCount = 0;
    it->second->size = size;
}

void FileCachePool::demoteToCold() {
    while (lru_.size() > hotLimit_.value) {
        uint32_t last = lru_.back();
        LruIter it = lru_.key(last);
        // An open file at the tail ends the demotion, so the index can stay above its limit until
        // that file is closed or used again.
        if (it->second->openCount != 0) break;
        // Taken from the LRU first, because the LRU holds the iterator that the extraction makes
        // unusable. The extracted key is moved on without a copy.
        lru_.remove(last);
        inactive_.insert(std::move(files_.extract(it).key()));
        // A name that enters pushes at most one on to the idle tier: with a limit of 4, the fifth
        // name moves the oldest.
        if (inactive_.size() > inactiveLimit_.value) {
            std::string name = inactive_.victim();
            inactive_.remove(name);
            idle_.insert(std::move(name));
        }
    }
    touchFront();
}

// Each limit is judged by its share of the hits that got as far as its tier. With 190000 hot, 8000
// inactive and 2000 idle hits, hot has 0.95 and shrinks to 0.8 of its limit; inactive has 8000 of
// the remaining 10000, or 0.8, and stays. A share under 0.5 grows the limit by a quarter.
void FileCachePool::adaptThresholds() {
    uint64_t total = hotHits_ + inactiveHits_ + idleHits_;
    auto adapt = [&](Limit& limit, uint64_t hits) {
        if (total != 0) {
            double ratio = double(hits) / double(total);
            if (ratio > 0.9) {
                limit.scale(0.8);
            } else if (ratio < 0.5) {
                limit.scale(1.25);
            }
        }
        total -= hits;
    };
    adapt(hotLimit_, hotHits_);
    adapt(inactiveLimit_, inactiveHits_);
    // The next adjustment counts from zero, so old hits do not weigh on it.
    promotions_ = hotHits_ = inactiveHits_ = idleHits_ = 0;
}

// If another entry takes the front just after the check, this one merely stays close behind it,
// which affects only the order of eviction.
void FileCachePool::updateLru(LruIter entry) {
    // Readers of one hot file would otherwise queue on the mutex for nothing.
    if (lruFront_.load(std::memory_order_acquire) == entry->second->lruIndex) return;
    Lock lock(mutex_);
    lru_.access(entry->second->lruIndex);
    touchFront();
}

size_t FileCachePool::hotCount() {
    Lock lock(mutex_);
    return lru_.size();
}
bool FileCachePool::isHot(std::string_view name) {
    Lock lock(mutex_);
    return files_.find(name) != files_.end();
}
int64_t FileCachePool::hotSize(std::string_view name) {
    Lock lock(mutex_);
    auto it = files_.find(name);
    // -1 means not in the hot index; an emptied file that is still there gives 0.
    return it == files_.end() ? -1 : it->second->size;
}
bool FileCachePool::isInactive(std::string_view name) {
    Lock lock(mutex_);
    return inactive_.contains(name);
}
bool FileCachePool::isIdle(std::string_view name) {
    Lock lock(mutex_);
    return idle_.contains(name);
}

void FileCachePool::removeOpenFile(LruIter entry) {
    Lock lock(mutex_);
    // The entry stays hot; a count of 0 only allows demotion and eviction to take it.
    entry->second->openCount--;
}

int64_t FileCachePool::updateSpace(LruIter entry, IFile* file) {
    // Covers the fstat too, so that two writers of one file cannot store an older size over a
    // newer one.
    Lock lock(mutex_);
    struct stat st;
    if (file->fstat(&st) < 0) {
        LOG_ERROR("fstat failed", ' ', ERRNO());
        return 0;
    }
    LruEntry& e = *entry->second;
    int64_t now_size = int64_t(st.st_blocks) * 512;
    // Going from 16 to 24 blocks gives 4096; a file that lost blocks gives a negative delta and
    // lowers the total.
    int64_t delta = now_size - e.size;
    totalUsed_ += delta;
    e.size = now_size;
    if (delta > 0) bytesSinceCheck_ += delta;
    // The pool's own total is compared first, which needs no call to the media file system.
    if (totalUsed_ >= riskMark_) {
        LOG_WARN("pwrite is so heavy, totalUsed:`,riskMark:` || lruEntry->size = `", totalUsed_, riskMark_, e.size);
        full_.store(true);
    } else if (diskFloor_) {
        uint64_t now = __update_now();
        // Limits how often statvfs is called. The time condition also notices space taken by
        // others on the same disk while this pool writes little.
        if (bytesSinceCheck_ >= diskCheckBytes_ || now - lastCheckTime_ > 199999) {
            bytesSinceCheck_ = 0;
            lastCheckTime_ = now;
            if (diskSpaceLow()) {
                LOG_WARN("disk free space below floor `, force recycle", diskFloor_);
                // Only sets the mark; the space is freed by the eviction pass, which clears the
                // mark when it ends.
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
        // An unknown amount of free space does not stop writes.
        return false;
    }
    // The same figure that the eviction pass compares with the floor, so both agree on when space
    // is short.
    return uint64_t(st.f_bavail) * st.f_frsize < diskFloor_;
}

}  // namespace keltan::fs
