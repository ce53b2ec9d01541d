#pragma once
// The common body of the writers that store a file written from front to
// back. Writes must continue exactly where the file ends; they fill one
// buffer of the file system's write pool at a time, and every full buffer is
// handed to the subclass (a part upload or an append). The flush has the
// subclass store the rest. One handle of a file may hold unflushed writes;
// the first write to an existing object fetches its attributes and CRC-64
// and has the subclass merge its bytes. After a failure the writer is
// immutable: later writes and flushes answer -EIO.

#include <atomic>
#include <cstdint>
#include <string>

#include "src/fs/write/zel_writer.h"

namespace ZelFileSystem {

class ZelSeqWriter : public ZelWriter {
public:
    using ZelWriter::ZelWriter;
    // Waits for the part tasks still running; every flush has left no buffer.
    ~ZelSeqWriter() override;

    int open() override;
    ssize_t pwrite(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                   const std::string* path) override;
    // Always clean afterwards, whatever the result.
    int flush() override;
    // Drops what is unflushed, logged, and aborts an upload under way.
    void abandon() override;

protected:
    // 0, or the refusal of a write of `size` more bytes at the file's end.
    virtual int check_file_size_limit(uint64_t size) = 0;
    // Whether the first write since creation or the last flush continues an
    // object in the store, whose bytes do_merge_remote_data brings in.
    virtual bool continues_remote_object() const = 0;
    virtual int on_upload_fail_cleanup() = 0;
    virtual int truncate_internal() = 0;
    virtual int do_merge_remote_data() = 0;
    // The final buffer at the flush.
    virtual int do_upload_buffer() = 0;
    virtual int do_upload_empty() = 0;
    virtual int do_upload_last_part() = 0;
    // buffer_ is full; buffer_number is the incremented buffer_index_. On
    // success buffer_ may have been handed on (set to null).
    virtual int schedule_upload(uint64_t buffer_number) = 0;

    int check_writing_permission();
    int check_and_update_write_offset(int64_t& offset);
    int get_object_attributes_from_remote();
    int prepare_merge_remote_data(int64_t& offset);
    int complete_upload();
    void free_buffer(void* buffer);
    // The upload buffer size, every write-pool block's size.
    uint64_t buffer_capacity() const;
    // The CRC to give the store with the final upload, or null.
    uint64_t* crc64_to_check();
    void set_immutable() { immutable_flag().store(true, std::memory_order_seq_cst); }
    // Removed while open (hidden), or replaced: nothing is stored for it.
    bool is_unlinked() const;
    // Polls every millisecond until no part task runs.
    void wait_for_upload_tasks();

    std::atomic<int64_t> running_upload_tasks_{0};
    int64_t file_end_ = -1;  // where the next write must start; -1 before the first
    void* buffer_ = nullptr;
    uint64_t buffer_size_ = 0;   // bytes of the buffer window in use
    uint64_t buffer_index_ = 0;  // buffer windows before the current one
    uint64_t crc64_ = 0;         // of the object's bytes up to the written end
    bool crc64_valid_ = true;
    // crc64_ continues the CRC-64 the object's HEAD named, not one computed
    // over bytes the mount holds: a mismatch after it proves nothing.
    bool crc64_from_service_ = false;
    bool remote_attrs_loaded_ = false;
    std::string object_type_;

private:
    // immutable_ is set by part tasks on other vCPUs too.
    std::atomic_ref<bool> immutable_flag() { return std::atomic_ref<bool>(immutable_); }
    // Forces the flush of an empty created file that another handle holds.
    int flush_empty_file_of_other_handle(const std::string* path);
    // Step of pwrite: copies into the buffers and hands on the full ones.
    ssize_t copy_into_buffers(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec, uint64_t* written);
};

}  // namespace ZelFileSystem
