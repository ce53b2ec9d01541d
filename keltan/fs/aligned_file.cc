/*
 * Turns requests of any offset and length into whole-block requests on the wrapped file. A request
 * that is already aligned goes straight through; otherwise Blocks works out the covering range and
 * a bounce buffer or bounce vector of that length stands between the caller and the file. A write
 * takes the file size first, pre-reads edge blocks holding bytes to keep, lays the caller's data
 * over them, writes whole blocks and truncates what ran past the new end; the steps depend on that
 * order. The vector calls funnel into preadv2_mutable and pwritev2_mutable, which mirror pread and
 * pwrite.
 */
#include "keltan/fs/aligned_file.h"

#include <climits>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/fs/iov_copy.h"

namespace keltan::fs {

namespace {

// Clearing the lowest set bit of a power of two leaves zero: 4096 & 4095 is 0, while 6 & 5 is 4.
// The alignment - 1 masks used on offsets and addresses select the remainder only for such values.
bool power_of_two(unsigned n) {
    return n && !(n & (n - 1));
}

IOAlloc choose_allocator(const IOAlloc* given, unsigned alignment, bool align_memory) {
    if (given) return *given;
    IOAlloc alloc;
    if (align_memory) {
        // The alignment itself travels in the delegate's object pointer, so no object has to be
        // kept alive for it. The deallocator stays the one a default IOAlloc carries.
        alloc.allocate = {reinterpret_cast<void*>(uintptr_t(alignment)), &AlignedAlloc::aligned_allocator};
    }
    return alloc;
}

// One bounce buffer of exactly the asked length, returned to the allocator
// when it goes; null when the allocator yields less.
class BounceBuffer {
public:
    BounceBuffer(const IOAlloc& alloc, size_t len) : alloc_(alloc) {
        // The allocator's size range is made of ints, so a longer request would be cut by the
        // casts below; it is refused with ENOMEM instead.
        if (len > INT_MAX) {
            errno = ENOMEM;
            return;
        }
        if (!alloc_.allocate) return;
        void* p = nullptr;
        int got = alloc_.allocate({int(len), int(len)}, &p);
        if (got >= int(len)) {
            ptr_ = static_cast<char*>(p);
        } else if (p) {
            // A block shorter than asked is of no use but still belongs to the allocator. p starts
            // as null, so a call that stored nothing is told apart from one that yielded too
            // little.
            release(p);
        }
    }
    ~BounceBuffer() {
        if (ptr_) release(ptr_);
    }
    BounceBuffer(const BounceBuffer&) = delete;
    BounceBuffer& operator=(const BounceBuffer&) = delete;

    char* get() const { return ptr_; }

private:
    void release(void* p) {
        // Destructors run after a failed read or write has set errno, and a deallocator may change
        // it. Saving it keeps the caller's view of the original error.
        int saved = errno;
        if (alloc_.deallocate) alloc_.deallocate(p);
        errno = saved;
    }

    const IOAlloc& alloc_;
    char* ptr_ = nullptr;
};

// The same as a vector of pieces, as many as the allocator needs; its buffers
// go back to the allocator with it.
class BounceVector : public IOVectorEntity<32, 4> {
public:
    BounceVector(const IOAlloc& alloc, size_t len) : IOVectorEntity<32, 4>(alloc) {
        // A shortfall is only recorded here. Callers must check complete() before any I/O, and the
        // pieces obtained so far are still given back by the destructor.
        complete_ = push_back_more(len) == len;
    }
    ~BounceVector() {
        int saved = errno;
        dispose();
        errno = saved;
    }
    bool complete() const { return complete_; }

private:
    bool complete_;
};

void zero_fill(iovector_view v) {
    for (const iovec& e : v) memset(e.iov_base, 0, e.iov_len);
}

// Callers ask this before building Blocks, whose arithmetic is unsigned: a negative offset would
// turn into a huge block number there.
bool negative(off_t offset) {
    if (offset >= 0) return false;
    errno = EINVAL;
    return true;
}

}  // namespace

// The bounce range of a request: whole blocks from the one holding its first
// byte to the one holding its last.
struct AlignedFileAdaptor::Blocks {
    // With a = 4096, offset 5000 and count 6000, end is 11000, head 904 and tail 2808; blocks 1
    // and 2 are covered, so start is 4096, length 8192 and last 8192. A tail of 0 means the range
    // ends on a block boundary. count must not be 0: at offset 0 it would make last wrap below
    // zero.
    Blocks(uint32_t a, off_t offset, size_t count) {
        uint64_t end = offset + count;
        head = offset & (a - 1);
        tail = end & (a - 1);
        uint64_t first = offset / a, end_block = (end + a - 1) / a;
        start = first * a;
        length = (end_block - first) * a;
        last = end_block * a - a;
        // True when one block is partial at both ends, as for offset 100 and count 200. The
        // pre-read for the head then already brings in the bytes behind the tail, so writes skip
        // the second read.
        inside_one = first + 1 == end_block && head && tail;
    }

    uint64_t head, tail;
    uint64_t start, length;
    uint64_t last;  // offset of the last block
    bool inside_one;
};

bool AlignedFileAdaptor::passes_through(const void* buf, size_t count, off_t offset) const {
    uint64_t mask = alignment_ - 1;
    // Both ends must lie on block boundaries whatever the memory setting; the buffer's address
    // matters only with align_memory_.
    if ((offset & mask) || (count & mask)) return false;
    return !align_memory_ || !(reinterpret_cast<uintptr_t>(buf) & mask);
}

bool AlignedFileAdaptor::passes_through(const struct iovec* iov, int iovcnt, off_t offset) const {
    uint64_t mask = alignment_ - 1;
    if ((offset & mask) || (iov_total(iov, iovcnt) & mask)) return false;
    if (!align_memory_) return true;
    for (int i = 0; i < iovcnt; ++i) {
        // With aligned memory each piece must start on a boundary and be whole blocks long. A
        // total of 8192 made of 1000 and 7192 bytes passes the check above but fails here.
        if ((reinterpret_cast<uintptr_t>(iov[i].iov_base) & mask) || (iov[i].iov_len & mask)) return false;
    }
    return true;
}

// The size decides what the final truncate of a partial-block write keeps:
// without it nothing is written, since a guessed size could cut the file.
int AlignedFileAdaptor::file_size(int64_t* size) {
    struct stat st;
    if (file_->fstat(&st) < 0) LOG_ERRNO_RETURN(0, -1, "failed to fstat [`] before a partial-block write", file_);
    *size = st.st_size;
    return 0;
}

ssize_t AlignedFileAdaptor::pread(void* buf, size_t count, off_t offset) {
    if (count == 0) return 0;
    if (passes_through(buf, count, offset)) return file_->pread(buf, count, offset);
    if (negative(offset)) return -1;
    Blocks b(alignment_, offset, count);
    BounceBuffer bounce(allocator_, b.length);
    if (!bounce.get()) LOG_ERROR_RETURN(0, -1, "Failed to allocate memory");
    ssize_t ret = file_->pread(bounce.get(), b.length, b.start);
    if (ret < static_cast<ssize_t>(b.head)) {
        LOG_ERRNO_RETURN(0, -1, "failed to aligned [`]->pread(buf=`, count=`, offset=`), ret: ` ( < ` )", file_,
                         (void*)bounce.get(), b.length, b.start, ret, b.head + count);
    }
    // The read may stop at the end of the file, and the head bytes in front are not the caller's.
    // For offset 5000 and count 3000 in a 6000-byte file, 1904 bytes arrive from 4096 on, less a
    // head of 904, so 1000 are returned.
    size_t n = std::min<size_t>(ret - b.head, count);
    memcpy(buf, bounce.get() + b.head, n);
    return n;
}

ssize_t AlignedFileAdaptor::pwrite(const void* buf, size_t count, off_t offset) {
    if (count == 0) return 0;
    if (passes_through(buf, count, offset)) return file_->pwrite(buf, count, offset);
    if (negative(offset)) return -1;
    int64_t size;
    if (file_size(&size) < 0) return -1;
    // The length the file must have afterwards: the old size when the write lies inside the file,
    // the end of the write when it extends it. It is worked out before the write, which can itself
    // lengthen the file by padding.
    int64_t new_size = std::max<int64_t>(size, offset + count);
    Blocks b(alignment_, offset, count);
    BounceBuffer bounce(allocator_, b.length);
    if (!bounce.get()) LOG_ERROR_RETURN(0, -1, "Failed to allocate memory");
    const int64_t a = alignment_;
    if (b.head) {
        ssize_t ret = file_->pread(bounce.get(), a, b.start);
        // A short read is accepted only if it reached the end of the file. With size 5000 and
        // start 4096, 904 bytes are enough, but 500 would leave old data out of the block and
        // overwrite it with garbage.
        if (ret < 0 || (ret < a && int64_t(b.start) + ret < size)) {
            LOG_ERRNO_RETURN(0, -1, "failed to aligned [`]->pread(ptr=`, count=`, offset=`) and patch the first alignment block",
                             file_, (void*)bounce.get(), a, b.start);
        }
        // When the write begins beyond the old end, the gap becomes part of the file and must read
        // as zeros. With size 100 and offset 300, bytes 100 to 299 come from this fill.
        if (ret < a) memset(bounce.get() + ret, 0, a - ret);
    }
    // The last block is read only if the file has bytes behind the tail. The difference is signed
    // because size may lie below last: size 3000 and last 8192 give -5192, and nothing is read.
    // Bytes after a short read need no zeroing, as they lie past new_size and fall to the
    // truncate.
    if (b.tail && !b.inside_one && size - int64_t(b.last) > int64_t(b.tail)) {
        char* part = bounce.get() + (b.last - b.start);
        ssize_t ret = file_->pread(part, a, b.last);
        if (ret < 0 || (ret < a && int64_t(b.last) + ret < size)) {
            LOG_ERRNO_RETURN(0, -1, "failed to aligned [`]->pread(ptr=`, count=`, offset=`) and patch the last alignment block",
                             file_, (void*)part, a, b.last);
        }
    }
    // Must follow both pre-reads, since they fill whole blocks of the bounce buffer and would
    // overwrite the new data.
    memcpy(bounce.get() + b.head, buf, count);
    ssize_t ret = file_->pwrite(bounce.get(), b.length, b.start);
    // A failed write gives start - 1, which is below offset, so one test covers it along with a
    // write that ended inside the head. If 4096 of 8192 bytes from 4096 on are written for offset
    // 5000, position is 8192 and 3192 bytes are reported.
    int64_t position = int64_t(b.start) + ret;
    if (position < offset) return -1;
    // The whole-block write may have run past the file's new end.
    if (uint64_t(new_size) < uint64_t(position)) file_->ftruncate(new_size);
    return std::min<uint64_t>(position - offset, count);
}

ssize_t AlignedFileAdaptor::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return preadv2(iov, iovcnt, offset, 0);
}

// The mutable variant may hand its array to a file that is free to alter it, so the caller's const
// array is copied first.
ssize_t AlignedFileAdaptor::preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    IovCopy copy(iov, iovcnt);
    return preadv2_mutable(copy.iov(), copy.iovcnt(), offset, flags);
}

ssize_t AlignedFileAdaptor::preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) {
    return preadv2_mutable(iov, iovcnt, offset, 0);
}

ssize_t AlignedFileAdaptor::preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    size_t total = iov_total(iov, iovcnt);
    if (total == 0) return 0;
    if (passes_through(iov, iovcnt, offset)) return file_->preadv2_mutable(iov, iovcnt, offset, flags);
    if (negative(offset)) return -1;
    Blocks b(alignment_, offset, total);
    BounceVector bounce(allocator_, b.length);
    if (!bounce.complete()) LOG_ERROR_RETURN(0, -1, "Failed to allocate");
    // Uses the const form, because the bounce pieces must still describe the data when it is
    // copied out below.
    ssize_t ret = file_->preadv2(bounce.iovec_begin(), bounce.iovcnt(), b.start, flags);
    if (ret < static_cast<ssize_t>(b.head)) {
        LOG_ERRNO_RETURN(0, -1, "failed to aligned [`]->preadv2(iov=`, iovcnt=`, offset=`, flags=`), ret: ` ( < ` )",
                         file_, (void*)bounce.iovec_begin(), bounce.iovcnt(), b.start, flags, ret, b.head + total);
    }
    size_t n = std::min<size_t>(ret - b.head, total);
    IovSlice from(bounce.view(), n, b.head);
    iovector_view to(iov, iovcnt);
    return iovector_view::memcpy_iov(&to, &from.view, n);
}

ssize_t AlignedFileAdaptor::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return pwritev2(iov, iovcnt, offset, 0);
}

ssize_t AlignedFileAdaptor::pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    IovCopy copy(iov, iovcnt);
    return pwritev2_mutable(copy.iov(), copy.iovcnt(), offset, flags);
}

ssize_t AlignedFileAdaptor::pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) {
    return pwritev2_mutable(iov, iovcnt, offset, 0);
}

ssize_t AlignedFileAdaptor::pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    size_t total = iov_total(iov, iovcnt);
    if (total == 0) return 0;
    if (passes_through(iov, iovcnt, offset)) return file_->pwritev2_mutable(iov, iovcnt, offset, flags);
    if (negative(offset)) return -1;
    int64_t size;
    if (file_size(&size) < 0) return -1;
    int64_t new_size = std::max<int64_t>(size, offset + total);
    Blocks b(alignment_, offset, total);
    BounceVector bounce(allocator_, b.length);
    if (!bounce.complete()) LOG_ERROR_RETURN(0, -1, "Failed to allocate memory");
    const int64_t a = alignment_;
    if (b.head) {
        IovSlice first(bounce.view(), a, 0);
        ssize_t ret = file_->preadv2(first.view.iov, first.view.iovcnt, b.start, flags);
        if (ret < 0 || (ret < a && int64_t(b.start) + ret < size)) {
            LOG_ERRNO_RETURN(0, -1,
                             "failed to aligned [`]->preadv2(iov=`, iovcnt=`, offset=`, flags=`) and patch the first alignment block",
                             file_, (void*)first.view.iov, first.view.iovcnt, b.start, flags);
        }
        // Same gap filling as in pwrite, but the rest of the block may span several pieces, so it
        // is cut out as a slice of length a - ret starting at ret.
        if (ret < a) zero_fill(IovSlice(first.view, a - ret, ret).view);
    }
    if (b.tail && !b.inside_one && size - int64_t(b.last) > int64_t(b.tail)) {
        IovSlice last(bounce.view(), a, b.last - b.start);
        ssize_t ret = file_->preadv2(last.view.iov, last.view.iovcnt, b.last, flags);
        if (ret < 0) {
            LOG_ERRNO_RETURN(0, -1, "failed to aligned [`]->preadv2(ptr=`, count=`, offset=`, flags=`)", file_,
                             (void*)last.view.iov, last.view.iovcnt, b.last, flags);
        }
        if (ret < a && int64_t(b.last) + ret < size) {
            LOG_ERRNO_RETURN(0, -1, "aligned [`]->preadv2(ptr=`, count=`, offset=`, flags=`) partial read", file_,
                             (void*)last.view.iov, last.view.iovcnt, b.last, flags);
        }
    }
    IovSlice to(bounce.view(), total, b.head);
    iovector_view from(iov, iovcnt);
    iovector_view::memcpy_iov(&to.view, &from, total);
    // The bounce pieces are not looked at again, so the file may alter the array here.
    ssize_t ret = file_->pwritev2_mutable(bounce.iovec_begin(), bounce.iovcnt(), b.start, flags);
    int64_t position = int64_t(b.start) + ret;
    if (position < offset) LOG_ERRNO_RETURN(0, -1, "failed to pwritev2");
    if (uint64_t(new_size) < uint64_t(position)) {
        file_->ftruncate(new_size);
        position = new_size;
    }
    return std::min<uint64_t>(position - offset, total);
}

IFile* AlignedFSAdaptor::wrap(IFile* file) {
    if (!file) return nullptr;
    // The adaptor owns the file, so deleting what open returned also deletes the wrapped file. The
    // allocator is looked up anew for each opened file.
    return new AlignedFileAdaptor(file, alignment_, align_memory_, true,
                                  choose_allocator(allocator_, alignment_, align_memory_));
}

IFile* AlignedFSAdaptor::open(const char* path, int flags) {
    return wrap(fs_->open(path, flags));
}

IFile* AlignedFSAdaptor::open(const char* path, int flags, mode_t mode) {
    return wrap(fs_->open(path, flags, mode));
}

IFile* new_aligned_file_adaptor(IFile* file, unsigned alignment, bool align_memory, bool ownership,
                                IOAlloc* allocator) {
    if (!file) LOG_ERROR_RETURN(0, nullptr, "cannot open file");
    // 0 is refused too: the block arithmetic divides by the alignment.
    if (!power_of_two(alignment)) LOG_ERROR_RETURN(EINVAL, nullptr, "alignment must be 2^n");
    return new AlignedFileAdaptor(file, alignment, align_memory, ownership,
                                  choose_allocator(allocator, alignment, align_memory));
}

IFileSystem* new_aligned_fs_adaptor(IFileSystem* fs, unsigned alignment, bool align_memory, bool ownership,
                                    IOAlloc* allocator) {
    // Checked once here, because wrap constructs its file adaptors directly and does not go
    // through the check in new_aligned_file_adaptor.
    if (!power_of_two(alignment)) LOG_ERROR_RETURN(EINVAL, nullptr, "alignment must be 2^n");
    return new AlignedFSAdaptor(fs, alignment, align_memory, ownership, allocator);
}

}  // namespace keltan::fs
