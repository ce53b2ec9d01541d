#pragma once
// The writer of appendable objects. Every full buffer is appended to the
// object at its position inside the write that filled it, and the flush
// appends the rest, so the object in the store grows while the file is
// written and readers of the file find every buffer before the current one
// there. An existing appendable object is continued where it ends; a small
// enough object of another type is first rebuilt as an appendable one from a
// hidden temporary copy, which puts the old object back if the rebuild fails.

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/fs/write/zel_seq_writer.h"

namespace ZelFileSystem {

class IObjStore;

// The largest appendable object the service keeps.
inline constexpr uint64_t kZelMaxAppendableObjectSize = 5368709120ull;

// Where a conversion keeps the old object: a hidden name beside `path` with a
// random part and the clock in milliseconds.
std::string appendable_temp_key(std::string_view path);

class ZelAppendableWriter : public ZelSeqWriter {
public:
    using ZelSeqWriter::ZelSeqWriter;

    // The bytes of the file that the object in the store holds.
    uint64_t calc_remote_size() override;
    // Bytes from calc_remote_size() on, which only the current buffer holds.
    ssize_t pread_from_local(void* buf, uint64_t count, int64_t offset) override;

protected:
    int check_file_size_limit(uint64_t size) override;
    // A file created by this open is continued directly, even after a flush.
    bool continues_remote_object() const override { return (flags_ & O_CREAT) == 0; }
    int on_upload_fail_cleanup() override { return 0; }
    int truncate_internal() override;
    int do_merge_remote_data() override;
    int do_upload_buffer() override;
    int do_upload_empty() override;
    int do_upload_last_part() override;
    int schedule_upload(uint64_t buffer_number) override { return do_append_upload(buffer_number); }

    // Bytes at the start of the current buffer window that the store holds.
    uint64_t valid_buffer_offset_ = 0;

private:
    int do_append_upload(uint64_t buffer_number);
    // The append of a flush; a failure makes the writer immutable.
    int final_append(const void* data, uint64_t size, uint64_t position, uint64_t* crc);
    ssize_t append(IObjStore* store, const void* data, uint64_t size, uint64_t position, uint64_t* crc);
    int switch_object_type_normal_to_appendable();
    // The conversion's store calls, on one store vCPU; buffer_ is taken.
    int rebuild_as_appendable(IObjStore* store, uint64_t size);
    // Copies every buffer-sized piece of temp back to the key as appends.
    int append_from_temp(IObjStore* store, const std::string& temp, uint64_t size);
    // After a failed rebuild: the old object goes back to the key.
    void restore_from_temp(IObjStore* store, const std::string& temp);
    void delete_temp(IObjStore* store, const std::string& temp);
};

}  // namespace ZelFileSystem
