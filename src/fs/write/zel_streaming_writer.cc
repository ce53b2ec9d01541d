/*
 * Stores a sequentially written file as one put or as the parts of one upload; whether
 * upload_context_ is null decides which. The first full buffer, or the merge of an object of at
 * least one buffer, opens the upload, and part tasks then run beside the writer and report failure
 * only through the immutable flag. The flush sends the remaining buffer itself, waits for the
 * running tasks and completes the upload. Part numbers come from buffer_index_, which therefore
 * counts copied and written buffers alike.
 */
#include "src/fs/write/zel_streaming_writer.h"

#include <sys/uio.h>

#include <cerrno>

#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "src/common/zelfs_log.h"
#include "src/fs/part_task_sync.h"
#include "src/fs/waits.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

// One part upload (with a buffer) or part copy (without) on its own thread.
struct ZelStreamingWriter::PartTask {
    ZelStreamingWriter* writer;
    void* buffer;
    uint64_t part;
    keltan::semaphore* sem;
    bool permitted;  // holds a unit of sem
};

namespace {

constexpr uint64_t kPartTaskStackSize = 8ull << 20;

}  // namespace

// Rounds the size after the write up to whole parts: with b = 8 MiB, a file that would end at
// 80000 MiB needs exactly 10000 parts and passes, while one byte more makes 10001 and gives
// -EFBIG.
int ZelStreamingWriter::check_file_size_limit(uint64_t size) {
    // Counted from the file's end rather than the parts already started, so
    // that it holds before the merge of an existing object too: an object
    // beyond the last part is refused without a single part copy.
    const uint64_t b = buffer_capacity();
    const uint64_t parts = (uint64_t(file_end_) + size + b - 1) / b;
    if (parts <= kZelMaxPartNumber) return 0;
    ZLOG_ERROR("file: `, nodeid: ` has already reached the max part number: `", path_, inode_->nodeid,
               kZelMaxPartNumber);
    return -EFBIG;
}

int ZelStreamingWriter::on_upload_fail_cleanup() {
    if (upload_context_) do_abort_multipart();
    return 0;
}

int ZelStreamingWriter::truncate_internal() {
    if (inode_->size != 0) mark_dirty();
    return 0;
}

int ZelStreamingWriter::do_merge_remote_data() { return merge_remote_data_of_normal_object(); }

int ZelStreamingWriter::init_upload() {
    const int r = fs_->call_store([&](IObjStore* store) { return store->init_multipart_upload(path_, &upload_context_); });
    if (r < 0) ZLOG_ERROR("Failed to init multipart upload: `, nodeid: ` r: `", path_, inode_->nodeid, r);
    return r;
}

// The count goes up before the thread exists, or a waiter could see 0 with a task about to run. On
// failure the task is deleted but its buffer is not: schedule_multipart_upload clears buffer_ only
// on success, so the writer still owns it.
int ZelStreamingWriter::start_part_task(PartTask* task) {
    ++running_upload_tasks_;
    keltan::thread* th = keltan::thread_create(task->buffer ? do_multipart_upload : do_multipart_copy, task,
                                               kPartTaskStackSize);
    if (!th) {
        const int e = errno;
        --running_upload_tasks_;
        if (task->permitted) task->sem->signal(1);
        delete task;
        return -e;
    }
    keltan::thread_migrate(th, fs_->obj_store_env()->get_obj_store_env_next().vcpu);
    return 0;
}

void ZelStreamingWriter::finish_part_task(PartTask* task) {
    ZelStreamingWriter* writer = task->writer;
    if (task->buffer) writer->free_buffer(task->buffer);
    if (task->permitted) task->sem->signal(1);
    delete task;
    --writer->running_upload_tasks_;
}

int ZelStreamingWriter::schedule_upload(uint64_t buffer_number) { return schedule_multipart_upload(buffer_number); }

int ZelStreamingWriter::schedule_multipart_upload(uint64_t part) {
    if (!upload_context_) {
        const int r = init_upload();
        if (r < 0) return r;
    }
    keltan::semaphore* sem = fs_->upload_sem();
    // The unit is given back by whoever ends the task: finish_part_task, or start_part_task when
    // no thread could be made. A task without a unit must not signal, or the limit would grow.
    auto* task = new PartTask{this, buffer_, part, sem, take_semaphore_unit(sem)};
    const int r = start_part_task(task);
    if (r == 0) buffer_ = nullptr;
    return r;
}

void* ZelStreamingWriter::do_multipart_upload(void* arg) {
    auto* task = static_cast<PartTask*>(arg);
    ZelStreamingWriter* w = task->writer;
    IObjStore* store = w->fs_->obj_store_env()->store_of_current_vcpu();
    // Only full buffers are scheduled, so the length is the capacity; buffer_size_ may already
    // describe the next buffer.
    iovec iov{task->buffer, w->buffer_capacity()};
    const ssize_t r = store->upload_part(w->upload_context_, &iov, 1, int(task->part), nullptr);
    if (r < 0) {
        // No caller receives this thread's result. do_complete_multipart reads the flag after its
        // wait and answers -EIO rather than complete an upload that lacks a part.
        w->set_immutable();
        ZLOG_ERROR("Failed to upload file: `, part: ` r: `", w->path_, task->part, r);
    }
    finish_part_task(task);
    return nullptr;
}

void* ZelStreamingWriter::do_multipart_copy(void* arg) {
    auto* task = static_cast<PartTask*>(arg);
    ZelStreamingWriter* w = task->writer;
    IObjStore* store = w->fs_->obj_store_env()->store_of_current_vcpu();
    const uint64_t b = w->buffer_capacity();
    // Parts count from 1: with b = 8 MiB, part 3 copies 8 MiB from offset 16 MiB.
    const int r = store->upload_part_copy(w->upload_context_, off_t((task->part - 1) * b), b, int(task->part), nullptr);
    if (r < 0) {
        w->set_immutable();
        ZLOG_ERROR("Failed to upload file: `, part: ` r: `", w->path_, task->part, r);
    }
    finish_part_task(task);
    return nullptr;
}

// Example with b = 8 MiB and an object of 20 MiB: parts 1 and 2 are copied from offsets 0 and 8
// MiB, and the tail of 4 MiB is read from offset 16 MiB into the buffer. buffer_index_ is then 2,
// so the next full buffer becomes part 3. An object below 8 MiB opens no upload and can still be
// stored by one put.
int ZelStreamingWriter::merge_remote_data_of_normal_object() {
    const uint64_t b = buffer_capacity();
    const uint64_t object_size = uint64_t(file_end_);
    const uint64_t whole = object_size / b;
    if (object_size >= b) {
        RELEASE_ASSERT(upload_context_ == nullptr && buffer_index_ == 0);
        const int r = init_upload();
        if (r < 0) return r;
        keltan::semaphore* sem = fs_->upload_copy_sem();
        for (uint64_t i = 0; i < whole; ++i) {
            buffer_index_ += 1;
            const int started = start_part_task(new PartTask{this, nullptr, buffer_index_, sem, take_semaphore_unit(sem)});
            if (started < 0) {
                // Copies started earlier may still run, and do_abort_multipart asserts this flag.
                set_immutable();
                return started;
            }
        }
    }
    const uint64_t tail = object_size % b;
    RELEASE_ASSERT(buffer_ == nullptr && buffer_size_ == 0);
    buffer_ = fs_->write_pool()->allocate(1).front();
    iovec iov{buffer_, tail};
    const off_t tail_offset = off_t(whole * b);
    ssize_t r = fs_->call_store([&](IObjStore* store) { return store->get_object_range(path_, &iov, 1, tail_offset, nullptr); });
    // Fewer bytes than the tail would leave stale buffer bytes in the object.
    if (r >= 0 && uint64_t(r) != tail) r = -EIO;
    if (r < 0) {
        set_immutable();
        free_buffer(buffer_);
        buffer_ = nullptr;
        ZLOG_ERROR("Failed to download file: `, nodeid: `, offset: `, count: `, r: `", path_, inode_->nodeid,
                   tail_offset, tail, r);
        return int(r);
    }
    // An object within one buffer is all here: its CRC-64 is taken from its
    // bytes rather than from the service's word, so that a mismatch at the
    // put proves what the service stored.
    if (whole == 0 && crc64_valid_) crc64_ = crc64ecma_auto(buffer_, tail, 0);
    buffer_size_ = tail;
    return 0;
}

int ZelStreamingWriter::do_upload_buffer() {
    iovec iov{buffer_, buffer_size_};
    uint64_t* crc = crc64_to_check();
    // Without an upload the buffer is the whole file, so the CRC goes with the put; otherwise
    // do_complete_multipart passes it for all parts together.
    if (!upload_context_) {
        const ssize_t r = fs_->call_store([&](IObjStore* store) { return store->put_object(path_, &iov, 1, crc, 0755); });
        if (r < 0) {
            set_immutable();
            ZLOG_ERROR("Failed to upload file: `, nodeid: ` r: `", path_, inode_->nodeid, r);
            return int(r);
        }
        return 0;
    }
    buffer_index_ += 1;
    const ssize_t r = fs_->call_store(
        [&](IObjStore* store) { return store->upload_part(upload_context_, &iov, 1, int(buffer_index_), nullptr); });
    if (r < 0) {
        set_immutable();
        ZLOG_ERROR("Failed to upload file: `, nodeid: `, part: ` r: `", path_, inode_->nodeid, buffer_index_, r);
        return int(r);
    }
    return 0;
}

int ZelStreamingWriter::do_upload_empty() {
    iovec none{nullptr, 0};
    const ssize_t r = fs_->call_store([&](IObjStore* store) { return store->put_object(path_, &none, 1, &crc64_, 0755); });
    if (r < 0) {
        set_immutable();
        ZLOG_ERROR("Failed to upload file: `, nodeid: ` r: `", path_, inode_->nodeid, r);
        return int(r);
    }
    return 0;
}

int ZelStreamingWriter::do_upload_last_part() {
    if (buffer_) {
        const int r = do_upload_buffer();
        // Freed before the result is looked at, so that a failed flush leaves no buffer either.
        free_buffer(buffer_);
        buffer_ = nullptr;
        buffer_size_ = 0;
        if (r < 0) return r;
    }
    if (upload_context_) return do_complete_multipart();
    return 0;
}

int ZelStreamingWriter::do_complete_multipart() {
    RELEASE_ASSERT(upload_context_ != nullptr);
    wait_for_upload_tasks();
    // The tasks are done, so their stores of the flag are seen.
    if (immutable_) return -EIO;
    uint64_t* crc = crc64_to_check();
    const int r = fs_->call_store(
        [&](IObjStore* store) { return store->complete_multipart_upload(upload_context_, crc, nullptr); });
    if (r < 0) {
        ZLOG_ERROR("Failed to complete multipart file: `, r: `", path_, r);
        set_immutable();
    }
    // Both are reset because the next merge of a large object asserts them before it opens a new
    // upload.
    upload_context_ = nullptr;
    buffer_index_ = 0;
    return r;
}

void ZelStreamingWriter::do_abort_multipart() {
    // Running tasks still use the context, so the abort has to wait for them.
    wait_for_upload_tasks();
    RELEASE_ASSERT(immutable_);
    RELEASE_ASSERT(upload_context_ != nullptr);
    const int r = fs_->call_store([&](IObjStore* store) { return store->abort_multipart_upload(upload_context_); });
    if (r < 0) ZLOG_ERROR("Failed to abort multipart upload: ` r: `", path_, r);
    upload_context_ = nullptr;
    buffer_index_ = 0;
}

}  // namespace ZelFileSystem
