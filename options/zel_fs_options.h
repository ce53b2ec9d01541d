#pragma once
// The settings the file system is built from. The mount program fills one
// record from the options, then fits its buffers into the memory budget with
// apply_mem_limit and checks the random-write mode with validate_random_write.

#include <cstdint>
#include <string>

namespace ZelFileSystem {

struct ZelFsOptions {
    static constexpr int32_t kObjStoreBackend = 0;
    static constexpr int32_t kHdfsBackend = 1;

    bool disk_cache_enabled = false;
    int32_t backend_type = kObjStoreBackend;
    bool share_fd_read_buffer = false;
    uint64_t block_size = 1048576;
    uint64_t read_block_size = 1048576;
    uint64_t memory_data_cache_size = 0;
    uint64_t attr_timeout = 60;  // seconds
    bool close_to_open = false;
    int32_t prefetch_chunks = 0;
    uint64_t prefetch_chunk_size = 8388608;
    uint32_t prefetch_concurrency = 256;
    int32_t prefetch_concurrency_per_file = 64;
    uint64_t min_reserved_buffer_size_per_file = 1048576;
    uint32_t reserved_buffer_count = 256;
    uint64_t upload_buffer_size = 8388608;
    uint32_t upload_concurrency = 64;
    int32_t upload_copy_concurrency = 64;
    int32_t seq_read_detect_count = 3;
    bool enable_appendable_object = false;
    uint64_t appendable_object_autoswitch_threshold = 134217728;
    std::string temp_dir;
    uint64_t random_write_chunk_size = 2097152;
    uint64_t random_write_max_file_size = 107374182400;
    uint64_t temp_dir_free_bytes = 1073741824;
    int32_t max_list_ret_count = 100;
    int64_t kernel_readdir_cache_timeout = 0;  // seconds
    bool allow_rename_dir = true;
    bool allow_mark_dir_stale_recursively = false;
    uint64_t rename_dir_limit = 2000000;
    int32_t rename_dir_concurrency = 128;
    bool set_mime_for_rename_dst = false;
    bool enable_crc64 = true;
    bool enable_transmission_control = false;
    uint64_t tc_max_latency_threshold_us = 2000000;
    uint32_t gid = 0;
    uint32_t uid = 0;
    uint32_t dir_mode = 0755;
    uint32_t file_mode = 0644;
    bool ro = false;
    uint64_t inode_cache_eviction_threshold = 0;
    uint64_t inode_cache_eviction_interval_ms = 0;
    uint64_t max_inode_cache_count = 0;
    uint64_t inode_number_table_size = 2000000;
    uint64_t zel_negative_cache_timeout = 0;  // seconds
    uint64_t zel_negative_cache_size = 0;
    std::string vro_role;
    std::string credential_process;
    uint64_t credential_refresh_interval = 0;  // seconds
    bool enable_admin_server = true;
    bool enable_symlink = false;
    bool enable_xattr = true;
    bool hdfs_set_owner_on_create = false;
    std::string mountpoint;
    uint64_t mem_pool_purge_interval_ms = 5000;

    // Lowers the upload and prefetch concurrency (and resets prefetch_chunks)
    // so that write buffers, read-ahead and the memory data cache fit into
    // `total_mem_limit` bytes, `rw_ratio` of which go to reads and writes.
    // Returns 0, or -EINVAL when no plan fits.
    static int apply_mem_limit(ZelFsOptions* opts, uint64_t total_mem_limit, double rw_ratio);
    // Returns -EINVAL when a staging directory is combined with what the
    // random-write mode cannot serve, else 0.
    static int validate_random_write(const ZelFsOptions& opts);
};

}  // namespace ZelFileSystem
