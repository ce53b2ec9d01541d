#pragma once
// Scratch entry arrays for calls that reshape a caller's iovec entries.

#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "keltan/common/iovector.h"

namespace keltan::fs {

// A writable copy of a caller's constant entries, for calls that hand them to
// a form that may change them. A few entries stay on the stack; any number is
// copied, none dropped.
class IovCopy {
public:
    IovCopy(const struct iovec* iov, int iovcnt) : iovcnt_(iovcnt > 0 ? iovcnt : 0) {
        if (iovcnt_ > kLocal) {
            heap_.resize(iovcnt_);
            iov_ = heap_.data();
        }
        std::copy(iov, iov + iovcnt_, iov_);
    }
    IovCopy(const IovCopy&) = delete;
    IovCopy& operator=(const IovCopy&) = delete;

    struct iovec* iov() { return iov_; }
    int iovcnt() const { return iovcnt_; }

private:
    static constexpr int kLocal = 28;
    int iovcnt_;
    struct iovec local_[kLocal];
    struct iovec* iov_ = local_;
    std::vector<struct iovec> heap_;
};

// `count` bytes `offset` bytes into a view of at most 32 entries, as a view
// of its own over the same memory.
struct IovSlice {
    IovSlice(iovector_view whole, size_t count, size_t offset) { whole.slice(count, offset, &view); }
    struct iovec slots[32];
    iovector_view view{slots, 32};
};

}  // namespace keltan::fs
