/*
 * Stores a file that is written strictly in order. A write must start at the tracked end of the
 * file; its bytes are copied into one pool buffer at a time, each full buffer is handed to an
 * upload, and the flush sends what is left. The inode's dirty flag is shared between handles and
 * lets one of them write at a time. The first write of a clean writer may continue the stored
 * object, whose size, type and CRC are then loaded before any byte is copied. A write that fails
 * while copying makes the writer immutable, and later writes and flushes of a file still linked
 * get -EIO.
 */
#include "src/fs/write/zel_seq_writer.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keltan/common/checksum/crc64ecma.h"
#include "src/common/zelfs_log.h"
#include "src/fs/write/fuse_bufvec_copy.h"
#include "src/fs/part_task_sync.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

// Running tasks count themselves in a member of this object, so it must outlive them. The buffer
// has to be given up earlier, by a flush or by abandon().
ZelSeqWriter::~ZelSeqWriter() {
    wait_for_upload_tasks();
    RELEASE_ASSERT(buffer_ == nullptr);
}

void ZelSeqWriter::wait_for_upload_tasks() { wait_until_no_tasks(running_upload_tasks_); }

bool ZelSeqWriter::is_unlinked() const { return inode_->hidden || inode_->stale.load(); }

uint64_t ZelSeqWriter::buffer_capacity() const { return fs_->write_pool()->block_size(); }

// Null when checks are off or when the continued object came without a CRC, since the running
// value would then not cover its first bytes.
uint64_t* ZelSeqWriter::crc64_to_check() {
    return fs_->options().enable_crc64 && crc64_valid_ ? &crc64_ : nullptr;
}

void ZelSeqWriter::free_buffer(void* buffer) {
    void* one[] = {buffer};
    fs_->write_pool()->deallocate(one);
}

int ZelSeqWriter::open() {
    // Dirty from the start, so that a new file that is never written still gets stored as an empty
    // object by its flush.
    if (flags_ & O_CREAT) {
        mark_dirty();
        return 0;
    }
    if (flags_ & O_TRUNC) {
        // The inode changes only after the truncation succeeded; a failure leaves its size and
        // ETag as they were.
        const int r = truncate_internal();
        if (r < 0) return r;
        inode_->etag.clear();
        inode_->size = 0;
        clock_gettime(CLOCK_REALTIME, &inode_->mtime);
    }
    return 0;
}

// Handles a file that another handle left dirty while still empty: storing it from there first
// lets this writer take over. If that handle has no writer, nothing is stored and
// check_writing_permission decides.
int ZelSeqWriter::flush_empty_file_of_other_handle(const std::string* path) {
    if (!path) return int(kWriterNeedsPath);
    ZLOG_WARN("force flush dirty handle for empty file: `, nodeid: `", *path, inode_->nodeid);
    IFileHandleFuseLL* dirty_file = inode_->dirty_fh;
    RELEASE_ASSERT(dirty_file);
    IWriter* other = static_cast<ZelFileHandle*>(dirty_file)->writer();
    return other ? other->flush() : 0;
}

int ZelSeqWriter::check_writing_permission() {
    // The inode is dirty but not through this writer, so another handle holds unflushed data.
    if (inode_->dirty && !get_is_dirty()) {
        ZLOG_ERROR("file: `, nodeid: ` has already been written!", path_, inode_->nodeid);
        return -EBUSY;
    }
    if (get_is_dirty() && !inode_->dirty) {
        ZLOG_WARN("somewhat file: `, nodeid: ` is clean but file handle is dirty", path_, inode_->nodeid);
        RELEASE_ASSERT(inode_->dirty);
    }
    return 0;
}

// An end of -1 means not yet known and is taken from the inode. With the end at 100, offset 100
// passes; offset 40 is moved to 100 under O_APPEND, which is why the parameter is a reference, and
// gets -EINVAL otherwise.
int ZelSeqWriter::check_and_update_write_offset(int64_t& offset) {
    if (file_end_ == -1) file_end_ = inode_->size;
    if (offset == file_end_) return 0;
    if (flags_ & O_APPEND) {
        ZLOG_WARN("offset ` is not equal to file_end ` with O_APPEND, ignored. file: `, nodeid: `", offset, file_end_,
                  path_, inode_->nodeid);
        offset = file_end_;
        return 0;
    }
    ZLOG_ERROR("write not allow on append only file: `, nodeid: `, size: `, offset: `, file_end: `", path_,
               inode_->nodeid, inode_->size, offset, file_end_);
    return -EINVAL;
}

int ZelSeqWriter::get_object_attributes_from_remote() {
    IObjStore::ObjectHeaderMeta meta;
    const int r = fs_->call_store([&](IObjStore* store) { return store->head_object(path_, meta); });
    if (r < 0) {
        ZLOG_ERROR("Failed to head file: `, nodeid: ` r: `", path_, inode_->nodeid, r);
        return r;
    }
    if (meta.storage_class != "Standard" && meta.storage_class != "IA") {
        ZLOG_ERROR("File: `, nodeid: `, is unsupported storge class: `", path_, inode_->nodeid, meta.storage_class);
        return -EOPNOTSUPP;
    }
    // The object's CRC becomes the start value that copy_into_buffers extends with the appended
    // bytes.
    crc64_ = meta.crc64;
    crc64_valid_ = (meta.flags & IObjStore::ObjectHeaderMeta::kCrc64) != 0;
    crc64_from_service_ = true;
    if (!crc64_valid_) ZLOG_WARN("File: `, nodeid: `, has no crc64, will not check crc64", path_, inode_->nodeid);
    remote_attrs_loaded_ = true;
    ZLOG_INFO("Trying to merge file: `, inode: `, size: `, remote_size: `, type: `", path_, inode_->nodeid,
              inode_->size, meta.size, meta.type);
    // The service's size replaces the local one, so an offset that matched before may not match
    // now.
    inode_->size = meta.size;
    file_end_ = meta.size;
    object_type_ = meta.type;
    return object_type_ == "Symlink" ? -EOPNOTSUPP : 0;
}

int ZelSeqWriter::prepare_merge_remote_data(int64_t& offset) {
    if (!remote_attrs_loaded_) {
        const int r = get_object_attributes_from_remote();
        if (r < 0) return r;
    }
    // Checked a second time because loading the attributes can move the end of the file.
    return check_and_update_write_offset(offset);
}

ssize_t ZelSeqWriter::pwrite(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                             const std::string* path) {
    // An unlinked file takes writes and keeps none: nothing may store its
    // name again.
    if (is_unlinked()) return ssize_t(size);
    if (immutable_flag().load()) {
        ZLOG_ERROR("file: `, nodeid: ` is immutable!", path_, inode_->nodeid);
        return -EIO;
    }
    if (inode_->size == 0 && !get_is_dirty() && inode_->dirty) {
        const int r = flush_empty_file_of_other_handle(path);
        if (r < 0) return r;
    }
    int r = check_writing_permission();
    if (r < 0) return r;
    r = check_and_update_write_offset(offset);
    if (r < 0) return r;
    bool merge = false;
    // The first write since the writer was clean: only here can the path change and the stored
    // object be continued. Later writes go on with what is already under way.
    if (!get_is_dirty()) {
        if (!path) return kWriterNeedsPath;
        if (!path->empty() && *path != path_) {
            ZLOG_INFO("file: nodeid: ` reset path from ` to `", inode_->nodeid, path_, *path);
            path_ = *path;
        }
        merge = continues_remote_object();
        if (merge) {
            r = prepare_merge_remote_data(offset);
            if (r < 0) return r;
        }
    }
    // Refused before the merge starts an upload or fills a buffer, so that a
    // refused write leaves the writer as it was and the next one may merge.
    r = check_file_size_limit(size);
    if (r < 0) return r;
    if (merge) {
        r = do_merge_remote_data();
        if (r < 0) return r;
    }

    uint64_t written = 0;
    // May come back with fewer bytes than asked when the FUSE buffer runs short; the caller then
    // gets that smaller count and the end moves by it alone.
    const ssize_t copied = copy_into_buffers(size, offset, buf, bufvec, &written);
    if (copied < 0) {
        ZLOG_ERROR("Failed to write file: `, nodeid:`, r: `, offset: `, count: `", path_, inode_->nodeid, copied,
                   offset, size);
        // Part of the data may already be in the running CRC or in an upload, so the write can't
        // be repeated cleanly and the writer takes no more. The buffer is freed now because the
        // destructor insists on its absence.
        inode_->data_changed = true;
        set_immutable();
        if (buffer_) {
            free_buffer(buffer_);
            buffer_ = nullptr;
        }
        return copied;
    }
    inode_->size = std::max<int64_t>(inode_->size, offset + int64_t(written));
    file_end_ = offset + int64_t(written);
    mark_dirty();
    return ssize_t(written);
}

// Fills the buffer from where the last write stopped. With a capacity of 8 MiB and 6 MiB held, a
// write of 5 MiB copies 2 MiB, schedules the full buffer and puts the other 3 MiB at the start of
// the next.
ssize_t ZelSeqWriter::copy_into_buffers(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                                        uint64_t* written) {
    const uint64_t capacity = buffer_capacity();
    const bool with_crc = fs_->options().enable_crc64 && crc64_valid_;
    uint64_t pos = buffer_size_;
    while (*written < size) {
        if (!buffer_) buffer_ = fs_->write_pool()->allocate(1).front();
        const uint64_t n = std::min(capacity - pos, size - *written);
        char* dst = static_cast<char*>(buffer_) + pos;
        uint64_t got = n;
        if (buf) {
            std::memcpy(dst, static_cast<const char*>(buf) + *written, n);
        } else {
            const ssize_t r = copy_from_fuse_bufvec(bufvec, dst, n);
            if (r < 0) return r;
            got = uint64_t(r);
        }
        // Taken in write order and before the buffer can be handed to an upload.
        if (with_crc) crc64_ = crc64ecma_auto(dst, got, crc64_);
        pos += got;
        *written += got;
        buffer_size_ += got;
        // A short read is not an error: the bytes that came are kept and counted, and the loop
        // ends.
        if (got < n) {
            ZLOG_ERROR("Read partial data from FUSE device of file: `, nodeid: `, offset: `, count: `, actual: `",
                       path_, inode_->nodeid, offset + int64_t(*written - got), n, got);
            break;
        }
        if (pos == capacity) {
            buffer_index_ += 1;
            const int r = schedule_upload(buffer_index_);
            if (r < 0) return r;
            buffer_size_ = 0;
            pos = 0;
        }
    }
    return 0;
}

// The dirty mark is cleared whatever the result was.
int ZelSeqWriter::flush() {
    const int r = complete_upload();
    if (r < 0) ZLOG_ERROR("Failed to fdatasync file: `, nodeid: `, r: `", path_, inode_->nodeid, r);
    mark_clean();
    return r;
}

// Waits first, so that no upload is running while the buffer and the upload state are torn down.
// Nothing is stored here, and the immutable flag keeps a later flush from doing so.
void ZelSeqWriter::abandon() {
    wait_for_upload_tasks();
    if (get_is_dirty()) {
        ZLOG_WARN("file: `, nodeid: ` still open at the mount's end: what was written since its last flush is dropped",
                  path_, inode_->nodeid);
    }
    set_immutable();
    if (buffer_) {
        free_buffer(buffer_);
        buffer_ = nullptr;
        buffer_size_ = 0;
    }
    on_upload_fail_cleanup();
}

// Only a successful last part or the empty-file case returns early. An unlinked file, an immutable
// writer and a failed last part all reach the cleanup below, the first of them with result 0.
int ZelSeqWriter::complete_upload() {
    int r = 0;
    if (is_unlinked()) {
        set_immutable();
        if (get_is_dirty()) ZLOG_INFO("aborting upload for deleted file: `", path_);
    } else if (immutable_flag().load()) {
        r = -EIO;
    } else if (file_end_ == -1 && inode_->size == 0 && get_is_dirty()) {
        // Records that the end is known, so that a second flush doesn't take this branch again.
        file_end_ = 0;
        return do_upload_empty();
    } else {
        r = do_upload_last_part();
        if (r >= 0) return 0;
    }
    if (buffer_) {
        free_buffer(buffer_);
        buffer_ = nullptr;
        buffer_size_ = 0;
    }
    on_upload_fail_cleanup();
    return r;
}

}  // namespace ZelFileSystem
