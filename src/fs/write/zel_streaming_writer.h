#pragma once
// The default writer. A file that stays below one upload buffer is stored by
// one put at the flush; a larger one becomes a multipart upload whose parts
// are the successive full buffers, each uploaded by a part task on a
// background store vCPU while the application goes on writing. Writing at the
// end of an existing object first brings its bytes into the new upload: whole
// buffers by server-side part copies, the rest by a download into the buffer.

#include <cstdint>

#include "src/fs/write/zel_seq_writer.h"

namespace ZelFileSystem {

// Most parts of one upload.
inline constexpr uint64_t kZelMaxPartNumber = 10000;

class ZelStreamingWriter : public ZelSeqWriter {
public:
    using ZelSeqWriter::ZelSeqWriter;

protected:
    int check_file_size_limit(uint64_t size) override;
    bool continues_remote_object() const override { return file_end_ != 0; }
    int on_upload_fail_cleanup() override;
    int truncate_internal() override;
    int do_merge_remote_data() override;
    int do_upload_buffer() override;
    int do_upload_empty() override;
    int do_upload_last_part() override;
    int schedule_upload(uint64_t buffer_number) override;

private:
    struct PartTask;

    int schedule_multipart_upload(uint64_t part);
    int merge_remote_data_of_normal_object();
    int do_complete_multipart();
    void do_abort_multipart();
    int init_upload();
    // Starts task on a keltan thread moved to the next background vCPU; the
    // permit of `sem` (when `permitted`) and the running count are the task's.
    int start_part_task(PartTask* task);
    static void* do_multipart_upload(void* task);
    static void* do_multipart_copy(void* task);
    // Hands back what a part task holds; the count goes last, since the
    // writer may be gone once it reaches 0.
    static void finish_part_task(PartTask* task);

    void* upload_context_ = nullptr;
};

}  // namespace ZelFileSystem
