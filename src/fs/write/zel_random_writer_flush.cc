// The flush of a file under random write: staged chunks from the staging
// file, the rest from the object it replaces.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "src/common/zelfs_log.h"
#include "src/fs/part_task_sync.h"
#include "src/fs/waits.h"
#include "src/fs/write/zel_random_writer.h"
#include "src/fs/write/zel_streaming_writer.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

constexpr uint64_t kMaxPartSize = 5368709120;  // 5 GiB
constexpr uint64_t kPartTaskStackSize = 8ull << 20;

}  // namespace

// The guard on a zero base keeps the division below valid. With a base of 8 MiB, 10,000 parts
// reach 80,000 MiB; a file of 102,400 MiB needs at least 10.24 MiB per part, which 1 MiB chunks
// round up to 11 MiB, giving 9,310 parts.
uint64_t calc_random_write_part_size(uint64_t size, uint64_t base_part_size, uint64_t chunk_size) {
    if (base_part_size > kMaxPartSize || base_part_size == 0) return 0;
    if ((size + base_part_size - 1) / base_part_size <= kZelMaxPartNumber) return base_part_size;
    // The mask rounds up to whole chunks only when chunk_size is a power of two. Part borders on
    // chunk borders keep two parts from sharing a chunk, so each can be refilled or copied on its
    // own.
    const uint64_t part = ((size + kZelMaxPartNumber - 1) / kZelMaxPartNumber + chunk_size - 1) & ~(chunk_size - 1);
    return part > kMaxPartSize ? 0 : part;
}

// One part of a multipart flush on its own thread; it frees itself.
struct ZelRandomWriter::PartTask {
    ZelRandomWriter* writer;
    // The handle from init_multipart_upload, shared by the parts of one flush and ended by
    // flush_multipart, not by the task.
    void* upload;
    uint64_t begin;
    uint64_t end;
    int part;
    // Points into a vector local to flush_multipart, which waits for the task count to reach 0
    // before it reads or drops it. Tasks write separate slots, so they need no lock.
    uint64_t* crcs;  // slot part - 1 is this part's; null without CRC checks
    bool permitted;  // holds a unit of the upload semaphore
};

// If another writer has stored the file since the failure, the inode is clean and flush() returns
// 0, which also resets the remembered error.
int ZelRandomWriter::flush_at_release() {
    if (last_flush_error_ == 0 || !inode_->dirty) return flush();
    ZLOG_ERROR("release after a failed flush (`) stores nothing: nodeid `", last_flush_error_, inode_->nodeid);
    return last_flush_error_;
}

int ZelRandomWriter::flush() {
    last_flush_error_ = flush_staged();
    return last_flush_error_;
}

// On failure the dirty flag and the staged chunk marks stay as they were, so a later flush can try
// again from the same staging file.
int ZelRandomWriter::flush_staged() {
    if (!inode_->dirty) return 0;
    RandomWriteContext* c = ctx();
    RELEASE_ASSERT(c != nullptr);
    // An unlinked file must not be put under its name again, so its changes count as flushed and
    // the caller sees success.
    if (inode_->stale) {
        ZLOG_ERROR("aborting flush for unlinked file: nodeid `", inode_->nodeid);
        mark_clean();
        return 0;
    }
    const uint64_t size = uint64_t(inode_->size);
    const int r = size > fs_->random_write_part_size() ? flush_multipart(size) : flush_no_multipart(size);
    // Refills grow the staging file even in a flush that fails, so the usage is brought up to date
    // before the result is looked at.
    const int64_t held = c->staged_bytes;
    const int64_t measured = refresh_staging_bytes();
    fs_->staging_disk_usage_update(held, measured);
    if (r < 0) {
        ZLOG_ERROR("flush failed: `, nodeid `, size `", r, inode_->nodeid, size);
        return r;
    }
    // The new object now holds every byte of the file. The marks go before the staging file is
    // emptied, so that none of them points at bytes that are gone; if the truncation fails, only
    // disk space stays held and the flush still succeeds.
    c->staged_chunks.clear();
    c->remote_size = size;
    if (measured > 0) {
        if (::ftruncate(c->staging_fd, 0) != 0) {
            ZLOG_WARN("release staging after flush failed: nodeid `, err `", inode_->nodeid, -errno);
        } else {
            fs_->staging_disk_usage_update(measured, 0);
            c->staged_bytes = 0;
        }
    }
    mark_clean();
    return 0;
}

int ZelRandomWriter::flush_no_multipart(uint64_t size) {
    RandomWriteContext* c = ctx();
    std::string etag;
    const ssize_t r = fs_->call_store([&](IObjStore* store) -> ssize_t {
        // Unstaged chunks are missing from the staging file and must be filled from the old object
        // before the put reads it from 0 to size. An empty file has none and is put as zero bytes.
        if (size > 0) {
            const int filled = refill_range(0, size, store);
            if (filled < 0) return filled;
        }
        uint64_t crc = 0;
        return store->put_object_from_fd(c->upload_path, c->staging_fd, 0, size,
                                         fs_->options().enable_crc64 ? &crc : nullptr, &etag);
    });
    if (r < 0) {
        ZLOG_ERROR("flush_no_multipart: failed, nodeid `, size `, r `", inode_->nodeid, size, r);
        return int(r);
    }
    if (!etag.empty()) inode_->etag = etag;
    return 0;
}

// Starts the upload, runs one thread per part within the limit of the upload semaphore, waits for
// them, then either aborts or completes. An error before the completion leaves the inode's ETag
// alone.
int ZelRandomWriter::flush_multipart(uint64_t size) {
    RandomWriteContext* c = ctx();
    const uint64_t base = fs_->random_write_part_size();
    const uint64_t part_size = calc_random_write_part_size(size, base, c->chunk_size);
    if (part_size == 0) {
        ZLOG_ERROR("flush_multipart: file too large, nodeid `, size `", inode_->nodeid, size);
        return -EFBIG;
    }
    if (part_size > base) {
        ZLOG_INFO("flush_multipart: part size enlarged, nodeid `, size `, part_size `", inode_->nodeid, size,
                  part_size);
    }
    void* upload = nullptr;
    int r = fs_->call_store([&](IObjStore* store) { return store->init_multipart_upload(c->upload_path, &upload); });
    if (r < 0) {
        ZLOG_ERROR("flush_multipart: init failed, nodeid `, r `", inode_->nodeid, r);
        return r;
    }
    // The error is left over from the previous flush of this writer and would stop the loop below
    // before its first part.
    upload_error.store(0);
    RELEASE_ASSERT(running_upload_tasks_.load() == 0);
    const uint64_t parts = (size + part_size - 1) / part_size;
    const bool crc_on = fs_->options().enable_crc64;
    // Sized once before any task starts, because the tasks keep a raw pointer to its data.
    std::vector<uint64_t> crcs(crc_on ? parts : 0, 0);
    copy_crc_missing.store(false);

    BGVCpuObjStoreEnv* env = fs_->obj_store_env();
    for (uint64_t j = 0; j < parts && upload_error.load() == 0; ++j) {
        keltan::semaphore* sem = fs_->upload_sem();
        const bool permitted = take_semaphore_unit(sem);
        // A part that failed while this one waited for its permit stops it too.
        if (upload_error.load() != 0) {
            if (permitted) sem->signal(1);
            break;
        }
        // Counted before the thread exists, so that the wait below can't see 0 while a part is
        // still to run. For 25 MiB in parts of 10 MiB the ranges are [0, 10), [10, 20) and [20,
        // 25), numbered 1 to 3.
        ++running_upload_tasks_;
        auto* task = new PartTask{this, upload, j * part_size, std::min(size, (j + 1) * part_size), int(j + 1),
                                  crc_on ? crcs.data() : nullptr, permitted};
        keltan::thread* th = keltan::thread_create(do_upload_or_copy_part, task, kPartTaskStackSize);
        // The task never ran, so its permit, memory and count are given back here. errno is read
        // first, before another call can change it.
        if (!th) {
            set_upload_error(-errno);
            if (permitted) sem->signal(1);
            delete task;
            --running_upload_tasks_;
            break;
        }
        // The task picks its store by the vCPU it runs on, so this move also spreads the parts
        // over the store environments.
        keltan::thread_migrate(th, env->get_obj_store_env_next().vcpu);
    }
    // Needed after an early break too: parts already started still use the upload handle and the
    // CRC slots.
    wait_until_no_tasks(running_upload_tasks_);

    r = upload_error.load();
    if (r < 0) {
        const int aborted = fs_->call_store([&](IObjStore* store) { return store->abort_multipart_upload(upload); });
        if (aborted < 0) ZLOG_ERROR("abort failed, nodeid `, abort_r `", inode_->nodeid, aborted);
        return r;
    }
    // One part without a CRC makes the CRC of the whole unknowable, so the completion then runs
    // unchecked. A multipart flush has a size above 0, so slot 0 exists.
    const bool check = crc_on && !copy_crc_missing.load();
    uint64_t crc = check ? crcs[0] : 0;
    for (uint64_t p = 1; check && p < parts; ++p) {
        // Combining needs the length of the appended part, and the last may be short: for 25 MiB
        // in parts of 10 MiB the lengths are 10 and then 5.
        crc = crc64ecma_combine(crc, crcs[p], size_t(std::min(part_size, size - p * part_size)));
    }
    std::string etag;
    // The completion consumes the handle whatever its answer; one that failed
    // aborts the upload itself, even when the object turns out to hold these
    // bytes already, so that no part stays stored.
    r = fs_->call_store(
        [&](IObjStore* store) { return store->complete_multipart_upload(upload, check ? &crc : nullptr, &etag); });
    if (r < 0) {
        ZLOG_ERROR("complete failed, nodeid `, r `", inode_->nodeid, r);
        return r;
    }
    if (!etag.empty()) inode_->etag = etag;
    return 0;
}

void* ZelRandomWriter::do_upload_or_copy_part(void* arg) {
    auto* task = static_cast<PartTask*>(arg);
    ZelRandomWriter* w = task->writer;
    IObjStore* store = w->fs_->obj_store_env()->store_of_current_vcpu();
    const RandomWriteContext* c = w->ctx();
    const uint64_t C = c->chunk_size;
    // Only a part wholly inside the stored object with no staged chunk can
    // be copied inside the service.
    bool copy = task->end <= c->remote_size;
    // The end is rounded up so that a last chunk only partly inside the part is checked as well.
    for (uint64_t k = task->begin / C; copy && k < (task->end + C - 1) / C; ++k) copy = !c->is_staged(k);
    if (copy) {
        w->copy_part(task, store);
    } else {
        w->upload_part(task, store);
    }
    keltan::semaphore* sem = w->fs_->upload_sem();
    if (task->permitted) sem->signal(1);
    delete task;
    // Last: the flush may return once the count reaches 0.
    --w->running_upload_tasks_;
    return nullptr;
}

void ZelRandomWriter::copy_part(PartTask* task, IObjStore* store) {
    // All ones marks "no CRC received", since 0 is what an untouched slot holds and could not be
    // told apart.
    uint64_t crc = ~uint64_t(0);
    const int r = store->upload_part_copy(task->upload, off_t(task->begin), task->end - task->begin, task->part,
                                          task->crcs ? &crc : nullptr);
    if (r < 0) {
        ZLOG_ERROR("parallel upload_part_copy failed, nodeid `, part `, r `", inode_->nodeid, task->part, r);
        set_upload_error(r);
        return;
    }
    if (!task->crcs) return;
    if (crc == ~uint64_t(0)) {
        ZLOG_WARN("copy part missing crc64 header, nodeid `, part `", inode_->nodeid, task->part);
        copy_crc_missing.store(true);
        return;
    }
    task->crcs[task->part - 1] = crc;
}

// A part may mix staged chunks with the object's, so the gaps are filled first and the whole range
// is then sent from the staging file.
void ZelRandomWriter::upload_part(PartTask* task, IObjStore* store) {
    const int filled = refill_range(task->begin, task->end, store);
    if (filled < 0) {
        ZLOG_ERROR("fill sparse range failed, nodeid `, part `, r `", inode_->nodeid, task->part, filled);
        set_upload_error(filled);
        return;
    }
    uint64_t crc = 0;
    const ssize_t r = store->upload_part_from_fd(task->upload, ctx()->staging_fd, off_t(task->begin),
                                                 task->end - task->begin, task->part, task->crcs ? &crc : nullptr);
    if (r < 0) {
        ZLOG_ERROR("parallel upload_part(fd) failed, nodeid `, part `, r `", inode_->nodeid, task->part, r);
        set_upload_error(int(r));
        return;
    }
    if (task->crcs) task->crcs[task->part - 1] = crc;
}

}  // namespace ZelFileSystem
