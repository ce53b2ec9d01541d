/*
 * Fits upload and prefetch concurrency into a memory budget and checks the random-write mode.
 * apply_mem_limit works out what the write buffers ask for, then hands over to one of two
 * planners, chosen by whether a memory data cache is set; they change the record in place. An
 * error may come after prefetch_chunks was already changed, so a record refused with -EINVAL
 * should not be used.
 */
#include "options/zel_fs_options.h"

#include <algorithm>
#include <cerrno>

#include "src/common/zelfs_log.h"

namespace ZelFileSystem {
namespace {

constexpr uint64_t kMaxMinWriteShare = 4294967296;  // 4 GiB

void log_plan(const char* stage, uint64_t limit, uint64_t write_buffer, uint64_t read_buffer) {
    ZLOG_INFO("` read/write options.", stage);
    ZLOG_INFO("Memory limit ` Bytes, write buffer ` Bytes, read buffer ` Bytes", limit, write_buffer,
              read_buffer);
}

void set_upload_concurrency(ZelFsOptions* opts, uint64_t value) {
    ZLOG_INFO("upload_concurrency changed from ` to `", opts->upload_concurrency, value);
    opts->upload_concurrency = static_cast<uint32_t>(value);
}

// Without a memory data cache, the share of the budget for reads and writes
// is split between read-ahead and write buffers in proportion to their demand.
int plan_without_cache(ZelFsOptions* opts, uint64_t total, double rw_ratio, uint64_t write_demand) {
    const uint64_t budget = static_cast<uint64_t>(static_cast<double>(total) * rw_ratio);
    // Three chunks are counted per prefetch request: 256 requests with 8 MiB chunks ask for 6 GiB.
    const uint64_t read_demand = uint64_t{opts->prefetch_concurrency} * opts->prefetch_chunk_size * 3;
    if (write_demand + read_demand < budget) return 0;

    log_plan("Before adjusting", total, write_demand, read_demand);
    // For a 4 GiB limit, a ratio of 0.6 and the record's defaults, the budget is 2457.6 MiB
    // against 6144 MiB for reads and 512 MiB for writes. Reads get about 2268.5 MiB and writes 189
    // MiB, which gives 94 prefetch requests and 23 uploads.
    const uint64_t read_budget = static_cast<uint64_t>(
        static_cast<double>(read_demand) / static_cast<double>(read_demand + write_demand) * budget);
    const uint64_t write_budget = budget - read_budget;
    log_plan("After adjusting", total, write_budget, read_budget);

    const uint64_t upload = opts->upload_buffer_size;
    set_upload_concurrency(opts, write_budget < upload ? 1 : write_budget / upload);

    // With prefetch off the read budget is 0; going on would raise the concurrency from 0 to 1.
    if (read_budget != 0) {
        const uint64_t chunks = read_budget / opts->prefetch_chunk_size;
        const uint32_t concurrency = chunks <= 2 ? 1 : static_cast<uint32_t>(chunks / 3);
        ZLOG_INFO("prefetch_concurrency changed from ` to `", opts->prefetch_concurrency, concurrency);
        opts->prefetch_concurrency = concurrency;
        opts->prefetch_concurrency_per_file =
            std::min<int64_t>(opts->prefetch_concurrency_per_file, concurrency);
    }
    // The negative test comes first, so the cast never sees a negative count, which would turn
    // into a huge one.
    if (opts->prefetch_chunks < 0 ||
        static_cast<uint64_t>(opts->prefetch_chunks) * opts->prefetch_chunk_size > read_budget) {
        ZLOG_WARN("Set invalid prefetch_chunks ` to auto(0) when memory is limited.", opts->prefetch_chunks);
        opts->prefetch_chunks = 0;
    }
    return 0;
}

// With a memory data cache, the cache keeps its size and the write buffers
// must fit into what is left beside it.
int plan_around_cache(ZelFsOptions* opts, uint64_t total, double rw_ratio, uint64_t write_demand) {
    if (opts->prefetch_concurrency == 0)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "prefetch_concurrency must be greater than 0.");

    const uint64_t cache = opts->memory_data_cache_size;
    // The cache size sets the chunk count, whatever was asked for: 1 GiB in 8 MiB chunks is 128.
    const auto cache_chunks = static_cast<int32_t>(static_cast<uint32_t>(cache / opts->prefetch_chunk_size));
    if (cache_chunks != opts->prefetch_chunks) {
        ZLOG_INFO("prefetch_chunks changed from ` to `", opts->prefetch_chunks, cache_chunks);
        opts->prefetch_chunks = cache_chunks;
    }

    const uint64_t left = cache < total ? total - cache : 0;
    // The cache counts as the rw_ratio part of memory, so a 3 GiB cache at 0.6 needs about 2 GiB
    // beside it; from 6 GiB of cache on, the need stays at 4 GiB.
    const uint64_t min_write_share = std::min(
        static_cast<uint64_t>(static_cast<double>(cache) * (1 - rw_ratio) / rw_ratio), kMaxMinWriteShare);
    if (min_write_share > left)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "The total_mem_limit ` Bytes is too small, at least ` MiBytes",
                          total, (min_write_share + cache) / 1048576);
    if (opts->ro) return 0;

    log_plan("Before adjusting", total, write_demand, cache);
    // With a 1 GiB cache and a 2 GiB limit, writes get at most 256 MiB, which lowers 64 uploads of
    // 8 MiB to 32.
    const uint64_t write_budget = std::min(write_demand, left / 4);
    log_plan("After adjusting", total, write_budget, cache);

    const uint64_t upload = opts->upload_buffer_size;
    if (upload > write_budget)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "The upload_buffer_size ` Bytes is too large, at most ` Bytes",
                          upload, write_budget);
    set_upload_concurrency(opts, write_budget / upload);
    return 0;
}

}  // namespace

// A total of 0, which the total_mem_limit option uses for no limit, is refused, so the caller must
// not pass it on.
int ZelFsOptions::apply_mem_limit(ZelFsOptions* opts, uint64_t total_mem_limit, double rw_ratio) {
    // Written as a negated range so that a NaN ratio is refused as well.
    if (total_mem_limit == 0 || !(rw_ratio > 0 && rw_ratio < 1))
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "Invalid rw_ratio `", FP{rw_ratio, -1, 4});

    uint64_t write_demand = 0;
    if (!opts->ro) {
        if (total_mem_limit <= opts->upload_buffer_size)
            ZLOG_ERROR_RETURN(EINVAL, -EINVAL,
                              "The total_mem_limit(`) should greater than upload_buffer_size(`)",
                              total_mem_limit, opts->upload_buffer_size);
        write_demand = opts->upload_buffer_size * opts->upload_concurrency;
    }
    if (opts->memory_data_cache_size == 0)
        return plan_without_cache(opts, total_mem_limit, rw_ratio, write_demand);
    return plan_around_cache(opts, total_mem_limit, rw_ratio, write_demand);
}

int ZelFsOptions::validate_random_write(const ZelFsOptions& opts) {
    // Without a staging directory the mode is off, and the combinations below are allowed.
    if (opts.temp_dir.empty()) return 0;
    if (opts.enable_appendable_object)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "temp_dir and enable_appendable_object are exclusive");
    if (opts.backend_type == kHdfsBackend)
        ZLOG_ERROR_RETURN(EINVAL, -EINVAL, "temp_dir (random write) is not supported on the HDFS backend");
    return 0;
}

}  // namespace ZelFileSystem
