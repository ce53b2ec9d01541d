#pragma once
// Adaptors that let callers read and write at any offset, of any length and
// from any buffer, while every request that reaches the wrapped file is
// aligned to a power-of-two block size (and, with align_memory, made from
// block-aligned memory), as files opened with O_DIRECT need. Unaligned
// requests go through bounce buffers; unaligned writes read, patch and write
// back their partial first and last blocks.
//
// Two concurrent writes into parts of one block can undo each other's bytes:
// callers that may do that serialise them.

#include <cstdint>

#include "keltan/common/iovector.h"
#include "keltan/fs/forward.h"

namespace keltan::fs {

class AlignedFileAdaptor : public ForwardFileBase_Ownership<IFile> {
public:
    AlignedFileAdaptor(IFile* file, uint32_t alignment, bool align_memory, bool ownership, const IOAlloc& allocator)
        : ForwardFileBase_Ownership<IFile>(file, ownership),
          alignment_(alignment),
          align_memory_(align_memory),
          allocator_(allocator) {}

    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override;

private:
    struct Blocks;
    bool passes_through(const void* buf, size_t count, off_t offset) const;
    bool passes_through(const struct iovec* iov, int iovcnt, off_t offset) const;
    int file_size(int64_t* size);

    uint32_t alignment_;
    bool align_memory_;
    IOAlloc allocator_;
};

// Opens every file wrapped in an AlignedFileAdaptor that owns it; creat
// returns the wrapped file system's file as it is.
class AlignedFSAdaptor : public ForwardFSBase_Ownership<IFileSystem> {
public:
    AlignedFSAdaptor(IFileSystem* fs, uint32_t alignment, bool align_memory, bool ownership, IOAlloc* allocator)
        : ForwardFSBase_Ownership<IFileSystem>(fs, ownership),
          alignment_(alignment),
          align_memory_(align_memory),
          allocator_(allocator) {}

    IFile* open(const char* path, int flags) override;
    IFile* open(const char* path, int flags, mode_t mode) override;

private:
    IFile* wrap(IFile* file);

    uint32_t alignment_;
    bool align_memory_;
    IOAlloc* allocator_;
};

// `alignment` must be a power of two (null, errno EINVAL otherwise). Bounce
// buffers come from a copy of `*allocator`; without one, from memory aligned
// to `alignment` when align_memory is set, else from the heap.
IFile* new_aligned_file_adaptor(IFile* file, unsigned alignment, bool align_memory, bool ownership,
                                IOAlloc* allocator);
// As above for every file opened through the result; `allocator` is kept, not
// copied, and must outlive the adaptor and its files.
IFileSystem* new_aligned_fs_adaptor(IFileSystem* fs, unsigned alignment, bool align_memory, bool ownership,
                                    IOAlloc* allocator);

}  // namespace keltan::fs
