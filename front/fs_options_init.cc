/*
 * Turns the parsed flags into the file system's settings, then adjusts them in steps that depend
 * on each other. init_fs_options copies the plain values first, lets the staging and memory-cache
 * steps override some of them, and then either applies the HDFS settings or plans memory for the
 * object store. The combination is validated near the end, once the sizes are final. A step that
 * fails returns -EINVAL, and the options may then be partly filled.
 */
#include "front/fs_options_init.h"

#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front/mount_state.h"
#include "front/option_given.h"
#include "options/zelfs_flags.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "store/hdfs_endpoint.h"

using ZelFileSystem::ZelFsOptions;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMinMemLimit = 128 * kMiB;
constexpr uint64_t kNoCacheReserve = 64 * kMiB;
// With no limit given, a machine of this size or more gets no memory plan.
constexpr uint64_t kUnplannedMemory = 16384 * kMiB;  // 16 GiB
constexpr int kTrimThreshold = 64 * kMiB;

// Byte-size options have passed their validators, so they parse.
uint64_t bytes_flag(const std::string& value) { return parse_bytes_string(value).value_or(0); }

// Sets the staging free-space floor and checks the staging file system
// against it; -EINVAL when it has too little room.
int setup_random_write(ZelFsOptions* options) {
    // A value given by the user wins; 8 replaces just the default.
    if (!option_given("upload_concurrency")) {
        options->upload_concurrency = 8;
        ZLOG_INFO("random write mode: upload_concurrency set to `", options->upload_concurrency);
    }
    options->temp_dir_free_bytes = bytes_flag(FLAGS_temp_dir_free_bytes);
    options->random_write_max_file_size = bytes_flag(FLAGS_random_write_max_file_size);

    struct statvfs vfs;
    // Not a failure: the mount goes on with the plain byte floor, unchecked against the disk.
    if (statvfs(FLAGS_temp_dir.c_str(), &vfs) != 0) {
        ZLOG_WARN("statvfs(`) failed: `, ignored temp_dir_free_percent", FLAGS_temp_dir, strerror(errno));
        ZLOG_INFO("Using temp directory ` with free disk space threshold ` Bytes", FLAGS_temp_dir,
                  options->temp_dir_free_bytes);
        return 0;
    }
    if (FLAGS_temp_dir_free_percent != 0) {
        // f_bfree includes the blocks kept for root and f_bavail does not, so the difference is
        // root's share. The comparison keeps the unsigned subtraction from wrapping.
        const uint64_t reserved = vfs.f_bfree > vfs.f_bavail ? vfs.f_bfree - vfs.f_bavail : 0;
        if (vfs.f_blocks <= reserved)
            ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "vfs.f_blocks ` <= root_reserved_blocks `",
                              uint64_t{vfs.f_blocks}, reserved);
        // With 1000 blocks, 50 of them reserved, and 4096-byte fragments, 3891200 bytes are
        // usable; 10 percent of that is a floor of 389120 bytes.
        const uint64_t usable = (vfs.f_blocks - reserved) * vfs.f_frsize;
        const auto share = static_cast<uint64_t>(static_cast<double>(usable) *
                                                 (FLAGS_temp_dir_free_percent / 100.0));
        // The byte option and the percentage both apply, so the stricter floor wins.
        options->temp_dir_free_bytes = std::max(options->temp_dir_free_bytes, share);
        ZLOG_INFO("total usable bytes: `, multiplied by ratio: `", usable, share);
    }
    const uint64_t available = uint64_t{vfs.f_frsize} * vfs.f_bavail;
    if (available < options->temp_dir_free_bytes)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "temp_dir ` has only ` bytes available, required ` bytes",
                          FLAGS_temp_dir, available, options->temp_dir_free_bytes);
    ZLOG_INFO("Using temp directory ` with free disk space threshold ` Bytes", FLAGS_temp_dir,
              options->temp_dir_free_bytes);
    return 0;
}

// Reads prefetch_chunk_size and prefetch_concurrency, so both must be set before this runs. With a
// cache it replaces the prefetch_chunks copied from the flag.
int setup_memory_cache(ZelFsOptions* options) {
    options->memory_data_cache_size = bytes_flag(FLAGS_memory_data_cache_size);
    if (options->memory_data_cache_size == 0) {
        options->share_fd_read_buffer = FLAGS_share_fd_read_buffer;
        return 0;
    }
    // With a cache, sharing is forced on whatever the flag says.
    options->share_fd_read_buffer = true;
    if (options->prefetch_concurrency == 0)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "prefetch_concurrency must be greater than 0.");
    if (FLAGS_prefetch_chunks > 0) ZLOG_INFO("Memory cache is enabled, prefetch_chunks will be overwritten.");
    // The cache must hold at least one chunk, or the division below would give 0 chunks.
    if (options->memory_data_cache_size < options->prefetch_chunk_size)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "Memory cache size is too small.");
    // Rounds down: a 100 MiB cache with 8 MiB chunks gives 12.
    options->prefetch_chunks =
        static_cast<int32_t>(options->memory_data_cache_size / options->prefetch_chunk_size);
    return 0;
}

// Must run after the flags are copied, because it overwrites them. The upload buffer is forced
// even when the user gave a size, while the other two settings change only when not given.
void setup_hdfs(ZelFsOptions* options) {
    options->backend_type = ZelFsOptions::kHdfsBackend;
    options->upload_buffer_size = kMiB;
    ZLOG_INFO("HDFS mode: upload_buffer_size forced to 1MB");
    if (!option_given("kernel_readdir_cache_timeout")) {
        // An entry timeout of -1 means that the attribute timeout is used in its place.
        const int64_t timeout =
            FLAGS_fuse_entry_timeout == -1 ? static_cast<int64_t>(FLAGS_attr_timeout) : FLAGS_fuse_entry_timeout;
        options->kernel_readdir_cache_timeout = timeout;
        ZLOG_INFO("HDFS mode: auto-set kernel_readdir_cache_timeout = `", timeout);
    }
    if (!option_given("enable_symlink")) {
        options->enable_symlink = true;
        ZLOG_INFO("HDFS mode: auto-enabled symlink");
    }
}

}  // namespace

int64_t get_sys_total_memory(const char* meminfo_path) {
    FILE* file = fopen(meminfo_path, "re");
    if (!file) return -1;
    int64_t total = 0;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, "MemTotal:", 9) != 0) continue;
        // The file gives the value in kB: "MemTotal: 2048 kB" becomes 2097152 bytes.
        total = static_cast<int64_t>(strtoull(line + 9, nullptr, 10)) * 1024;
        break;
    }
    fclose(file);
    return total;
}

// Settles on a limit, from the option or else from half of the machine's memory, raises it to the
// minimum, takes off the reserve and leaves the split to apply_mem_limit. It tests
// memory_data_cache_size, so the cache set-up has to come first.
int adjust_fs_options_with_mem_limit(ZelFsOptions* options, const char* meminfo_path) {
    uint64_t limit = bytes_flag(FLAGS_total_mem_limit);
    if (limit == 0) {
        const int64_t total = get_sys_total_memory(meminfo_path);
        if (total < 0) ZLOG_ERROR("Failed to get total memory, `", strerror(errno));
        // Unknown memory does not stop the mount; the options stay as they were.
        if (total <= 0) {
            ZLOG_WARN("Failed to get total memory");
            return 0;
        }
        if (static_cast<uint64_t>(total) >= kUnplannedMemory) return 0;
        // Half, rounded down to whole MiB: a total of 4001 MiB gives 2000 MiB.
        limit = static_cast<uint64_t>(total) / 2 / kMiB * kMiB;
        ZLOG_WARN("total_mem_limit is not set, use half of system total memory ` Bytes", limit);
    }
    // Applies to the derived limit too: a machine with 200 MiB gets 100 and is raised to 128.
    if (limit < kMinMemLimit) {
        ZLOG_WARN("total_mem_limit is too small, force set to 128MB");
        limit = kMinMemLimit;
    }
    // The minimum above leaves at least 64 MiB here, so the subtraction cannot wrap.
    if (options->memory_data_cache_size == 0) limit -= kNoCacheReserve;
    return ZelFsOptions::apply_mem_limit(options, limit, FLAGS_total_rw_mem_ratio) < 0 ? -EINVAL : 0;
}

int init_fs_options(ZelFsOptions* options) {
    options->ro = FLAGS_ro;
    options->attr_timeout = FLAGS_attr_timeout;
    options->close_to_open = FLAGS_close_to_open;
    options->zel_negative_cache_size = FLAGS_zel_negative_cache_size;
    options->zel_negative_cache_timeout = FLAGS_zel_negative_cache_timeout;
    options->prefetch_chunk_size = bytes_flag(FLAGS_prefetch_chunk_size);
    options->prefetch_chunks = FLAGS_prefetch_chunks;
    options->prefetch_concurrency = static_cast<uint32_t>(FLAGS_prefetch_concurrency);
    // One file cannot be allowed more than the whole mount.
    options->prefetch_concurrency_per_file = std::min(FLAGS_prefetch_concurrency, FLAGS_prefetch_concurrency_per_file);

    const uint64_t block = options->read_block_size;
    // Rounds up to a multiple of the read block, which must be nonzero: with a block of 1048576, a
    // value of 1572864 becomes 2097152.
    options->upload_buffer_size = (block + bytes_flag(FLAGS_upload_buffer_size) - 1) / block * block;
    options->upload_concurrency = static_cast<uint32_t>(FLAGS_upload_concurrency);
    options->upload_copy_concurrency = FLAGS_upload_copy_concurrency;
    options->enable_appendable_object = FLAGS_enable_appendable_object;
    options->appendable_object_autoswitch_threshold = FLAGS_appendable_object_autoswitch_threshold;
    options->temp_dir = FLAGS_temp_dir;
    options->random_write_chunk_size = bytes_flag(FLAGS_random_write_chunk_size);
    // Must follow the copy of upload_concurrency, which setup_random_write may replace.
    if (!options->temp_dir.empty() && setup_random_write(options) != 0) return -EINVAL;

    options->max_list_ret_count = FLAGS_max_list_ret_count;
    options->kernel_readdir_cache_timeout = FLAGS_kernel_readdir_cache_timeout;
    options->allow_rename_dir = FLAGS_allow_rename_dir;
    options->allow_mark_dir_stale_recursively = FLAGS_allow_mark_dir_stale_recursively;
    options->rename_dir_concurrency = FLAGS_rename_dir_concurrency;
    options->rename_dir_limit = FLAGS_rename_dir_limit;
    options->enable_crc64 = FLAGS_enable_crc64;
    options->enable_transmission_control = FLAGS_enable_transmission_control;
    options->tc_max_latency_threshold_us = FLAGS_tc_max_latency_threshold_us;
    options->seq_read_detect_count = FLAGS_seq_read_detect_count;
    options->inode_cache_eviction_threshold = FLAGS_inode_cache_eviction_threshold;
    options->inode_cache_eviction_interval_ms = FLAGS_inode_cache_eviction_interval_ms;
    options->max_inode_cache_count = FLAGS_max_inode_cache_count;
    options->inode_number_table_size = FLAGS_inode_number_table_size;
    options->enable_symlink = FLAGS_enable_symlink;
    options->enable_xattr = FLAGS_enable_xattr;
    options->hdfs_set_owner_on_create = FLAGS_hdfs_set_owner_on_create;
    options->mountpoint = g_mountpoint;

    // Without the option, files belong to the user who runs the mount.
    options->uid = option_given("uid") ? static_cast<uint32_t>(FLAGS_uid) : getuid();
    options->gid = option_given("gid") ? static_cast<uint32_t>(FLAGS_gid) : getgid();
    // Read as octal: "755" gives 0755, which is 493 in decimal.
    options->dir_mode = static_cast<uint32_t>(strtol(FLAGS_dir_mode.c_str(), nullptr, 8));
    options->file_mode = static_cast<uint32_t>(strtol(FLAGS_file_mode.c_str(), nullptr, 8));

    options->set_mime_for_rename_dst = FLAGS_set_mime_for_rename_dst;
    options->vro_role = FLAGS_vro_role;
    options->credential_process = FLAGS_credential_process;
    options->credential_refresh_interval = FLAGS_credential_refresh_interval;
    // glibc hands free memory at the top of the heap back once it exceeds this; setting it also
    // stops glibc from adjusting the threshold by itself.
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);

    options->block_size = options->read_block_size;
    options->min_reserved_buffer_size_per_file = FLAGS_min_reserved_buffer_size_per_file;
    if (setup_memory_cache(options) != 0) return -EINVAL;

    // HDFS skips the memory plan, so total_mem_limit has no effect on this branch.
    if (ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint)) {
        setup_hdfs(options);
    } else if (adjust_fs_options_with_mem_limit(options) != 0) {
        return -EINVAL;
    }
    // Checked after the steps above, since they may have changed the upload and buffer sizes.
    if (ZelFsOptions::validate_random_write(*options) < 0) return -EINVAL;
    options->enable_admin_server = FLAGS_enable_admin_server;
    return 0;
}
