// The file system's life: construction, the bucket check at start, teardown,
// and the parts that never reach the store (the data-cache factory, statfs).

#include "src/fs/zelfs.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "src/common/zelfs_log.h"
#include "src/fs/read/disk_cache.h"
#include "src/fs/read/mem_cache.h"
#include "src/fs/zelfs_bg_service.h"

namespace ZelFileSystem {

namespace {

// A temp directory wins over appendable objects when both are set.
ZelFs::WriterMode writer_mode_of(const ZelFsOptions& options) {
    if (!options.temp_dir.empty()) return ZelFs::WRITER_RANDOM;
    if (options.enable_appendable_object) return ZelFs::WRITER_APPENDABLE;
    return ZelFs::WRITER_STREAMING;
}

// Rounds 10 with unit 4 up to 12; a unit of 0 leaves the value as it is instead of dividing by
// zero.
uint64_t round_up(uint64_t value, uint64_t unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

}  // namespace

ZelFs::ZelFs(const ZelFsOptions& options, BackgroundVCpuEnv env, std::unique_ptr<IIdManager> id_manager)
    : hide_tag_(std::random_device{}()),
      options_(options),
      writer_mode_(writer_mode_of(options)),
      obj_store_env_(env.obj_store_env),
      disk_cache_env_(env.disk_cache_env),
      inode_numbers_(options.inode_number_table_size),
      id_manager_(std::move(id_manager)),
      prefetch_sem_(std::make_unique<keltan::semaphore>(options.prefetch_concurrency)),
      upload_sem_(options.upload_concurrency),
      upload_copy_sem_(options.upload_copy_concurrency),
      rename_sem_(options.rename_dir_concurrency),
      random_write_part_size_(round_up(options.upload_buffer_size, options.random_write_chunk_size)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    root_ = static_cast<DirInode*>(
        create_new_inode(kMountPointNodeId, "", 0, now, INODE_DIR, false, 0, nullptr, "", 0, 0, 0));
    root_->lookup_cnt = 1;  // the kernel never forgets the mount point
    inodes_.emplace(kMountPointNodeId, root_);

    // These defaults are static, so they hold for the whole process and not for this file system
    // alone.
    Attribute::DEFAULT_GID = options_.gid;
    Attribute::DEFAULT_UID = options_.uid;
    Attribute::DEFAULT_DIR_MODE = options_.dir_mode;
    Attribute::DEFAULT_FILE_MODE = options_.file_mode;

    // Has to run before the pools are made, since it may lower the prefetch_concurrency that sizes
    // the read pool.
    init_prefetch_options();

    // One block for each part upload that may hold a semaphore unit, and four more: an
    // upload_concurrency of 16 gives 20 blocks.
    const uint64_t write_blocks = uint64_t(options_.upload_concurrency) + 4;
    write_pool_ = std::make_unique<FixedBlockMemoryPool>(options_.upload_buffer_size, write_blocks, write_blocks,
                                                         options_.mem_pool_purge_interval_ms);

    if (options_.prefetch_concurrency != 0) {
        const uint64_t block = options_.read_block_size;
        // Rounded up, so a chunk of 10 MiB in blocks of 4 MiB takes 3 blocks.
        const uint64_t chunk_blocks = (options_.prefetch_chunk_size + block - 1) / block;
        uint64_t max_blocks, max_free;
        // A positive prefetch_chunks is the limit itself. With 0, the limit is three chunks per
        // concurrent prefetch: 16 prefetches of 3 blocks give 144. A negative value lifts the
        // block limit but keeps that number as max_free.
        if (options_.prefetch_chunks > 0) {
            max_blocks = max_free = uint64_t(options_.prefetch_chunks) * chunk_blocks;
        } else {
            max_free = 3 * uint64_t(options_.prefetch_concurrency) * chunk_blocks;
            max_blocks = options_.prefetch_chunks == 0 ? max_free : UINT64_MAX;
        }
        // Blocks held by the memory data cache must not be purged under it.
        const uint64_t purge_ms = options_.memory_data_cache_size != 0 ? 0 : options_.mem_pool_purge_interval_ms;
        // A read block is filled whole, but for a file's last one.
        read_pool_ = std::make_shared<FixedBlockMemoryPool>(block, max_blocks, max_free, purge_ms, true);
    }

    if (staged_cache_enabled()) staged_cache_ = std::make_unique<StagedInodeCache>(options_.attr_timeout);
    if (options_.zel_negative_cache_timeout != 0 && options_.zel_negative_cache_size != 0) {
        negative_cache_ =
            std::make_unique<NegativeCache>(options_.zel_negative_cache_size, options_.zel_negative_cache_timeout);
    }
}

// Fits the prefetch concurrency to a fixed number of chunks, three for each prefetch: 24 chunks
// lower a concurrency of 32 to 8, and 2 chunks still leave 1. A concurrency of 0 stays 0, which
// means no read pool.
void ZelFs::init_prefetch_options() {
    const uint32_t old = options_.prefetch_concurrency;
    if (options_.prefetch_chunks > 0 && old != 0) {
        const uint32_t budget = std::max<uint32_t>(1, std::min<uint32_t>(old, options_.prefetch_chunks / 3));
        if (budget != old) {
            ZLOG_INFO("reset prefetch_concurrency with prefetch_chunks `, from ` to `", options_.prefetch_chunks, old,
                      budget);
            options_.prefetch_concurrency = budget;
            // The constructor's initialiser built the semaphore with the old count, so it is
            // replaced here, before init starts any thread.
            prefetch_sem_ = std::make_unique<keltan::semaphore>(budget);
        }
    }
    // One file may not claim more than the whole budget. With 4 prefetches per file and chunks of
    // 8 MiB, the window is 32 MiB and its cap 64 MiB.
    options_.prefetch_concurrency_per_file =
        std::min<int64_t>(options_.prefetch_concurrency_per_file, options_.prefetch_concurrency);
    prefetch_window_ = uint64_t(options_.prefetch_concurrency_per_file) * options_.prefetch_chunk_size;
    prefetch_window_cap_ = 2 * prefetch_window_;
}

// Starts the service threads, then proves that the bucket can be reached. A negative result leaves
// those threads running; the destructor stops and joins them.
int ZelFs::init() {
    srand(static_cast<unsigned>(time(nullptr)));
    tc_thread_ = start_service_thread([this] { transmission_control(); });
    health_thread_ = start_service_thread([this] { run_health_check(); });
    evict_thread_ = start_service_thread([this] { run_reverse_invalidate(); });
    if (options_.enable_admin_server) {
        // Shared: the thread may still be inside set_value when init goes on.
        auto ready = std::make_shared<std::promise<bool>>();
        auto served = ready->get_future();
        admin_thread_ = start_service_thread([this, ready] { start_uds_server(*ready); });
        // Waits until the server thread reports. A failed admin server costs only a warning, and
        // the mount goes on.
        if (!served.get()) ZLOG_WARN("Failed to start uds server");
    }
    // The role comes before the credential process when both are set. The provider must exist
    // before the check below, which uses it to choose between the refresher and a direct bucket
    // check.
    if (!options_.vro_role.empty()) {
        creds_provider_.reset(new_vro_role_creds_provider(options_.vro_role));
    } else if (!options_.credential_process.empty()) {
        creds_provider_.reset(
            new_process_creds_provider(options_.credential_process, options_.credential_refresh_interval));
    }

    const auto start = std::chrono::steady_clock::now();
    int r;
    if (creds_provider_) {
        // The refresher fetches and proves the first credentials itself.
        auto first = std::make_shared<std::promise<int>>();
        auto first_result = first->get_future();
        creds_thread_ = start_service_thread([this, first] { start_creds_refresher(*first); });
        r = first_result.get();
    } else {
        r = call_store([](IObjStore* store) { return store->check_bucket(true); });
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ZLOG_INFO("[MountTiming] bucket validation completed in ` us", us);
    if (r < 0) {
        ZLOG_ERROR("fail to check bucket with error `", r);
        return r;
    }
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) {
        init_hdfs_root_inode();
        Attribute::DEFAULT_BLKSIZE = 512;
        if (staged_cache_enabled()) {
            ZLOG_WARN("Staged inode cache disabled in HDFS mode (TODO: PosixExtAttr)");
            return -EINVAL;
        }
    }
    return 0;
}

void ZelFs::init_hdfs_root_inode() {
    // The service threads already run at this point, so the root's attributes are changed under
    // its lock.
    std::unique_lock lock(root_->rwlock);
    if (!root_->posix_attr) root_->posix_attr = std::make_unique<PosixExtAttr>();
    root_->posix_attr->mode = S_IFDIR | 0755;
    // The store has no owner for the mount's root: it is the mount's.
    root_->posix_attr->uid = options_.uid;
    root_->posix_attr->gid = options_.gid;
    clock_gettime(CLOCK_REALTIME, &root_->posix_attr->atime);
}

// The flag is set before the first join, so that all threads can wind down at the same time.
// Threads that were never started, such as the admin or credentials thread, are not joinable and
// are skipped.
void ZelFs::stop_background_threads() {
    stop_.store(true);
    for (std::thread* t : {&creds_thread_, &admin_thread_, &evict_thread_, &health_thread_, &tc_thread_}) {
        if (t->joinable()) t->join();
    }
}

// The order matters: open files are ended first, while the service threads still run. The threads
// are joined before the credentials provider and the caches go, since they may use them, and the
// inodes are deleted last.
ZelFs::~ZelFs() {
    end_open_files();
    stop_background_threads();
    if (staged_cache_) ZLOG_INFO("Remained staged inodes number: `", staged_cache_->size());
    creds_provider_.reset();
    staged_cache_.reset();
    negative_cache_.reset();
    std::lock_guard lock(inodes_mutex_);
    ZLOG_INFO("Remained inodes number: `", inodes_.size());
    for (auto& [nodeid, inode] : inodes_) delete inode;
    inodes_.clear();
}

// The disk cache works on an environment handed to the constructor, so enabling it without one
// stops the process here. Both kinds of cache take their blocks from the one read pool.
std::shared_ptr<ICache> ZelFs::create_inode_cache() {
    if (options_.disk_cache_enabled) {
        RELEASE_ASSERT(disk_cache_env_ != nullptr);
        return std::make_shared<DiskCache>(disk_cache_env_, read_pool_);
    }
    return std::make_shared<BlockCache>(read_pool_);
}

int ZelFs::statfs(struct statvfs* st) {
    // Fixed numbers: a bucket has no size, and tools refuse to write into a
    // file system that reports no room.
    *st = {};
    st->f_bsize = st->f_frsize = 8192;
    // The largest block count whose size in bytes fits 64 bits: (2^51 - 1) * 8192 is 2^64 - 8192,
    // while one block more would wrap to 0 in a tool that multiplies the two.
    st->f_blocks = st->f_bfree = st->f_bavail = (1ULL << 51) - 1;
    st->f_files = st->f_ffree = st->f_favail = (1ULL << 54) - 1;
    st->f_namemax = 255;
    return 0;
}

}  // namespace ZelFileSystem
