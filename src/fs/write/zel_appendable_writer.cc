/*
 * Writes a file by appending to its object. Full buffers go to the store at their file positions,
 * the flush appends the remainder, and valid_buffer_offset_ marks how much of the current window
 * the store already holds. Before an existing object is continued, do_merge_remote_data either
 * places the window at the object's end or rebuilds an object of another type: copy it aside,
 * delete it, append it back piece by piece, then remove the copy. If the appends fail, the copy is
 * put back under the key.
 */
#include "src/fs/write/zel_appendable_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keltan/common/checksum/crc64ecma.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

// The name stays in the directory of the path: "/d/a.txt" becomes "/d/.zelfs_hidden_file_a.txt_",
// then eight random characters, an underscore and the milliseconds. A path without a slash stops
// the process.
std::string appendable_temp_key(std::string_view path) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    const size_t pos = path.rfind('/');
    RELEASE_ASSERT(pos != std::string::npos);
    std::string key(path.substr(0, pos + 1));
    key += ".zelfs_hidden_file_";
    key += path.substr(pos + 1);
    key += '_';
    for (int i = 0; i < 8; ++i) key += kAlphabet[std::rand() % 62];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    key += '_';
    key += std::to_string(int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return key;
}

uint64_t ZelAppendableWriter::calc_remote_size() {
    // The size less buffer_size_ is where the current window starts. With 250 bytes in the file,
    // 50 of them in the window and 20 of those already appended, the result is 220.
    return valid_buffer_offset_ + uint64_t(inode_->size) - buffer_size_;
}

ssize_t ZelAppendableWriter::pread_from_local(void* buf, uint64_t count, int64_t offset) {
    if (offset >= inode_->size) return 0;
    RELEASE_ASSERT(buffer_ != nullptr);
    const uint64_t b = buffer_capacity();
    const uint64_t buffer_index = uint64_t(offset) / b;
    const uint64_t buffer_offset = uint64_t(offset) % b;
    const uint64_t valid_buffer_offset = valid_buffer_offset_;
    // The range must start inside the current window and past the bytes the store holds. Bytes
    // below valid_buffer_offset_ may never have been loaded into the buffer, so copying them would
    // return garbage.
    RELEASE_ASSERT(buffer_index == buffer_index_);
    RELEASE_ASSERT(buffer_offset >= valid_buffer_offset);
    const uint64_t n = std::min(count, buffer_size_ - buffer_offset);
    std::memcpy(buf, static_cast<const char*>(buffer_) + buffer_offset, n);
    return ssize_t(n);
}

int ZelAppendableWriter::check_file_size_limit(uint64_t size) {
    // A file that ends exactly at the limit is still accepted.
    if (uint64_t(inode_->size) + size <= kZelMaxAppendableObjectSize) return 0;
    ZLOG_ERROR("file: `, nodeid: ` exceeds max appendable object size: `", path_, inode_->nodeid,
               kZelMaxAppendableObjectSize);
    return -EFBIG;
}

int ZelAppendableWriter::truncate_internal() {
    const int r = fs_->truncate_inode_data(inode_, path_, 0);
    if (r < 0) ZLOG_ERROR("fail to truncate file `, nodeid `, r `", path_, inode_->nodeid, r);
    return r;
}

int ZelAppendableWriter::do_merge_remote_data() {
    const uint64_t size = uint64_t(inode_->size);
    const uint64_t b = buffer_capacity();
    if (object_type_ == "Appendable") {
        // With a capacity of 100 and an object of 250 bytes, the window is number 2 and its first
        // 50 bytes count as filled and stored. They are not downloaded; new data goes in behind
        // them.
        valid_buffer_offset_ = size % b;
        buffer_size_ = size % b;
        buffer_index_ = size / b;
        return 0;
    }
    if (size > fs_->options().appendable_object_autoswitch_threshold) {
        ZLOG_ERROR("file: `, nodeid: `, type: `, size: ` is above the appendable switch threshold `", path_,
                   inode_->nodeid, object_type_, size, fs_->options().appendable_object_autoswitch_threshold);
        return -EOPNOTSUPP;
    }
    // A flush left the whole window in the store; the conversion starts anew.
    if (!buffer_) {
        buffer_size_ = 0;
        valid_buffer_offset_ = 0;
    }
    return switch_object_type_normal_to_appendable();
}

ssize_t ZelAppendableWriter::append(IObjStore* store, const void* data, uint64_t size, uint64_t position,
                                    uint64_t* crc) {
    iovec iov{const_cast<void*>(data), size};
    return store->append_object(path_, &iov, 1, off_t(position), crc, crc64_from_service_);
}

int ZelAppendableWriter::do_append_upload(uint64_t buffer_number) {
    // Buffers are numbered from 1 here: number 3 with a capacity of 100 and 50 bytes already
    // stored sends 50 bytes at position 250.
    const uint64_t b = buffer_capacity();
    const uint64_t off = valid_buffer_offset_;
    // The next window starts with nothing in the store, so the mark is cleared, while off keeps
    // the old value for this append.
    valid_buffer_offset_ = 0;
    const ssize_t r = fs_->call_store([&](IObjStore* store) {
        return append(store, static_cast<const char*>(buffer_) + off, b - off, (buffer_number - 1) * b + off,
                      crc64_to_check());
    });
    if (r < 0) {
        ZLOG_ERROR("Failed to do append upload file: `, nodeid: `, r: `", path_, inode_->nodeid, r);
        return int(r);
    }
    return 0;
}

int ZelAppendableWriter::do_upload_buffer() {
    // Unlike buffer_number above, buffer_index_ counts from 0, so the window's start needs no
    // subtraction.
    return final_append(static_cast<const char*>(buffer_) + valid_buffer_offset_, buffer_size_ - valid_buffer_offset_,
                        buffer_index_ * buffer_capacity() + valid_buffer_offset_, crc64_to_check());
}

// The empty object carries its CRC whatever the options say.
int ZelAppendableWriter::do_upload_empty() { return final_append(nullptr, 0, 0, &crc64_); }

int ZelAppendableWriter::final_append(const void* data, uint64_t size, uint64_t position, uint64_t* crc) {
    const ssize_t r = fs_->call_store([&](IObjStore* store) { return append(store, data, size, position, crc); });
    if (r < 0) {
        set_immutable();
        ZLOG_ERROR("Failed to upload file: `, nodeid: ` r: `", path_, inode_->nodeid, r);
        return int(r);
    }
    return 0;
}

int ZelAppendableWriter::do_upload_last_part() {
    // Without a buffer there is nothing left to append, which is the state an earlier flush leaves
    // behind.
    if (!buffer_) return 0;
    const int r = do_upload_buffer();
    free_buffer(buffer_);
    buffer_ = nullptr;
    // After a successful flush the whole window is in the store, so calc_remote_size() equals the
    // file's size. The mark stays put on failure, since those bytes did not arrive.
    if (r >= 0) valid_buffer_offset_ = buffer_size_;
    return r;
}

int ZelAppendableWriter::switch_object_type_normal_to_appendable() {
    const uint64_t size = uint64_t(inode_->size);
    // The buffer taken below serves the downloads of the rebuild and, on success, stays as the
    // writer's current window. On failure it is given back and the size zeroed, so that a later
    // attempt passes this check.
    RELEASE_ASSERT(buffer_ == nullptr && buffer_size_ == 0);
    buffer_ = fs_->write_pool()->allocate(1).front();
    const int r = fs_->call_store([&](IObjStore* store) { return rebuild_as_appendable(store, size); });
    if (r < 0) {
        free_buffer(buffer_);
        buffer_ = nullptr;
        buffer_size_ = 0;
    }
    return r;
}

int ZelAppendableWriter::rebuild_as_appendable(IObjStore* store, uint64_t size) {
    const std::string temp = appendable_temp_key(path_);
    // Even an empty object is set aside: an append cannot replace an object
    // of another type, so the key must be freed first.
    int r = store->copy_object(path_, temp, false, false);
    if (r < 0) {
        ZLOG_ERROR("Failed to rename file: ` to `, nodeid: `, r: `", path_, temp, inode_->nodeid, r);
        return r;
    }
    // The delete may come only after the copy succeeded: from here until the last append, temp is
    // the only complete copy of the content.
    r = store->delete_object(path_);
    if (r < 0) {
        ZLOG_ERROR("Failed to delete file: `, nodeid: `, r: `", path_, inode_->nodeid, r);
        return r;
    }
    // The object is rebuilt from bytes read here: their CRC-64 is the mount's own.
    crc64_valid_ = true;
    crc64_ = 0;
    crc64_from_service_ = false;
    buffer_size_ = size % buffer_capacity();
    r = append_from_temp(store, temp, size);
    if (r < 0) {
        restore_from_temp(store, temp);
        return r;
    }
    delete_temp(store, temp);
    // The last piece is still in buffer_ and also in the store. For 250 bytes and a capacity of
    // 100, the window is number 2 with both its size and its stored part at 50.
    valid_buffer_offset_ = buffer_size_;
    buffer_index_ = size / buffer_capacity();
    return 0;
}

int ZelAppendableWriter::append_from_temp(IObjStore* store, const std::string& temp, uint64_t size) {
    const uint64_t b = buffer_capacity();
    const bool with_crc = fs_->options().enable_crc64;
    // An empty object still needs its one empty append, which makes the key
    // an appendable object.
    for (uint64_t position = 0; position == 0 || position < size; position += b) {
        // For 250 bytes and a capacity of 100 the pieces are 100, 100 and 50 bytes.
        const uint64_t len = std::min(b, size - position);
        if (len > 0) {
            iovec iov{buffer_, len};
            ssize_t r = store->get_object_range(temp, &iov, 1, off_t(position), nullptr);
            // A short read would put stale buffer bytes into the object.
            if (r >= 0 && uint64_t(r) != len) r = -EIO;
            if (r < 0) {
                ZLOG_ERROR("Failed to download file: `, nodeid: `, offset: `, count: `, r: `", path_, inode_->nodeid,
                           position, len, r);
                return int(r);
            }
            // The running CRC must take in this piece before the append below, which is handed
            // crc64_to_check().
            if (with_crc && crc64_valid_) crc64_ = crc64ecma_auto(buffer_, len, crc64_);
        }
        const ssize_t r = append(store, buffer_, len, position, crc64_to_check());
        if (r < 0) {
            ZLOG_ERROR("Failed to append upload file: `, nodeid: `, r: `", path_, inode_->nodeid, r);
            return int(r);
        }
    }
    return 0;
}

void ZelAppendableWriter::restore_from_temp(IObjStore* store, const std::string& temp) {
    // The key may by now hold a partly built appendable object. The copy is deleted only once it
    // is back in place, and the caller still reports the error that made the rebuild fail.
    const int r = store->copy_object(temp, path_, true, false);
    if (r < 0) {
        ZLOG_ERROR("Failed to restore file: ` from `, nodeid: `, r: `; its old content stays in `", path_, temp,
                   inode_->nodeid, r, temp);
        return;
    }
    ZLOG_WARN("file: `, nodeid: ` restored from ` after a failed switch to appendable", path_, inode_->nodeid, temp);
    delete_temp(store, temp);
}

void ZelAppendableWriter::delete_temp(IObjStore* store, const std::string& temp) {
    const int r = store->delete_object(temp);
    // A leftover copy does not affect the file's content, so the failure is logged and not
    // returned.
    if (r < 0) ZLOG_ERROR("Failed to delete tmpfile: `, nodeid: `, r: `", temp, inode_->nodeid, r);
}

}  // namespace ZelFileSystem
