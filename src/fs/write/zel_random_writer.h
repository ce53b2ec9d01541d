#pragma once
// The writer of random-write mode (a staging directory is set). It takes
// writes at any offset: written bytes go to the file's staging file at their
// own offsets, a chunk written only in part first gets the stored object's
// bytes, so that every chunk is either wholly staged or wholly the object's.
// The flush makes a new object of the staged chunks and the object's other
// bytes: one put for a small file, else a multipart upload whose untouched
// parts are copied inside the service.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "keltan/thread/mutex.h"
#include "src/fs/write/random_write_context.h"
#include "src/fs/write/zel_writer.h"

namespace ZelFileSystem {

class IObjStore;

class ZelRandomWriter : public ZelWriter {
public:
    using ZelWriter::ZelWriter;

    // Joins the inode's context, making it (and its staging file) first.
    int open() override;
    ssize_t pwrite(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                   const std::string* path) override;
    int flush() override;
    // Nothing is stored after a failed flush of this writer unless a later
    // one succeeded: the file's changes go with its last writer, logged.
    int flush_at_release() override;
    int truncate(uint64_t new_size) override;
    // Leaves the context; the last writer frees it, and unflushed data with it.
    void close() override;
    // The inode's dirty flag, which every writer of the file shares.
    bool get_is_dirty() override;
    void mark_dirty() override;
    void mark_clean() override;

    // Copies the object's bytes of the unstaged chunks in [begin, end) into
    // the staging file with `store`, on the calling (background) vCPU.
    int refill_range(uint64_t begin, uint64_t end, IObjStore* store);
    // Reserves n bytes of staging space: -ENOSPC when the staging file
    // system would keep less than its free-space floor.
    int reserve_randwrite_disk_budget(uint64_t n);
    void release_randwrite_disk_budget(uint64_t n);
    // Measures the staging file and remembers the result when it is one.
    int64_t refresh_staging_bytes();
    // Re-measures and publishes the growth of a refill; refills of one flush
    // run concurrently.
    void publish_refill_clean_chunk_growth();
    // The first failure of a part wins.
    void set_upload_error(int r);

protected:
    RandomWriteContext* ctx() const;
    int create_staging(RandomWriteContext* ctx);
    // Re-measures the staging file and publishes the change from `old_bytes`.
    void publish_staging_change(int64_t old_bytes);
    int fetch_chunks(const std::vector<uint64_t>& chunks);
    int refill_piece(uint64_t begin, uint64_t end, IObjStore* store);
    // Copies size bytes of a FUSE buffer vector into the staging file at
    // offset through one 1 MiB buffer: the bytes written or a write error.
    ssize_t write_from_bufvec(uint64_t size, int64_t offset, fuse_bufvec* bufvec);
    // Drops the cached data of the file as the cache knows it (path, ETag, size).
    void drop_cached_data(bool announce);
    void replace_upload_path(const char* what, const std::string& path);

    // The upload of the flush.
    int flush_staged();
    int flush_no_multipart(uint64_t size);
    int flush_multipart(uint64_t size);

    struct PartTask;
    static void* do_upload_or_copy_part(void* task);
    void copy_part(PartTask* task, IObjStore* store);
    void upload_part(PartTask* task, IObjStore* store);

    std::atomic<int64_t> running_upload_tasks_{0};
    keltan::mutex staging_mutex;
    std::atomic<int> upload_error{0};
    std::atomic<bool> copy_crc_missing{false};
    // The error of this writer's last flush, 0 when it succeeded.
    int last_flush_error_ = 0;
};

// Writes all len bytes at offset, retrying short writes and EINTR: len, the
// bytes written before a failure, or -errno (-EIO for a write of nothing).
ssize_t pwrite_fd(int fd, const void* data, size_t len, off_t offset);

// The part size of a multipart flush of a file of `size` bytes: the base
// size while it needs at most 10,000 parts, else the smallest chunk multiple
// that does; 0 when no part of at most 5 GiB fits.
uint64_t calc_random_write_part_size(uint64_t size, uint64_t base_part_size, uint64_t chunk_size);

}  // namespace ZelFileSystem
