/*
 * Trims, slices, consumes and copies scattered buffers through views, and fills an owning vector
 * from an allocator. The view operations edit the iovec entries in place and leave the buffers
 * where they are; bytes move only in the copying forms. Extraction from either end runs through
 * take_front or take_back, which cut off pieces and pass them to a callback. The owning vector
 * records each buffer it allocates, apart from the entries, so that dispose can free them however
 * the entries were changed.
 */
#include "keltan/common/iovector.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "keltan/common/alog.h"

static char* base_of(const iovec& v) {
    return static_cast<char*>(v.iov_base);
}

size_t iovector_view::sum() const {
    size_t total = 0;
    for (const auto& v : *this) total += v.iov_len;
    return total;
}

size_t iovector_view::shrink_to(size_t n) {
    // Without this case the loop would stop at the first entry and leave one entry of length 0
    // instead of an empty view.
    if (n == 0) {
        iovcnt = 0;
        return 0;
    }
    size_t kept = 0;
    for (int i = 0; i < iovcnt; ++i) {
        // For lengths 4, 4, 4 and n = 6, the second entry reaches 8 >= 6, is cut to 6 - 4 = 2
        // bytes and becomes the last one.
        if (kept + iov[i].iov_len >= n) {
            iov[i].iov_len = n - kept;
            iovcnt = i + 1;
            return n;
        }
        kept += iov[i].iov_len;
    }
    return kept;
}

size_t iovector_view::shrink_less_than(size_t n) {
    if (n == 0) {
        size_t first = empty() ? 0 : iov[0].iov_len;
        iovcnt = 0;
        return first;
    }
    size_t kept = 0;
    for (int i = 0; i < iovcnt; ++i) {
        kept += iov[i].iov_len;
        // For lengths 4, 4, 4 and n = 6, two whole entries stay and the result is 8 - 6 = 2. An
        // exact fit returns 0, just as a view that is too short does.
        if (kept >= n) {
            iovcnt = i + 1;
            return kept - n;
        }
    }
    return 0;
}

ssize_t iovector_view::slice(size_t count, size_t offset, iovector_view* out) const {
    if (!out || out->iovcnt <= 0) return -1;
    int slots = out->iovcnt;
    out->iovcnt = 0;
    size_t covered = 0;
    for (const auto& v : *this) {
        if (covered == count || out->iovcnt == slots) break;
        // For lengths 4, 4 with offset 5 and count 2, the first entry is skipped and leaves offset
        // 1, so the piece is 2 bytes from the second entry's byte 1. Empty entries are skipped
        // here too, so they use no slot.
        if (offset >= v.iov_len) {
            offset -= v.iov_len;
            continue;
        }
        size_t len = std::min(v.iov_len - offset, count - covered);
        out->iov[out->iovcnt++] = {base_of(v) + offset, len};
        covered += len;
        offset = 0;
    }
    return covered;
}

// Removes up to n bytes from the front, handing each non-empty piece to
// `take(base, len)`; stops early when `take` returns false.
template <typename Take>
size_t iovector_view::take_front(size_t n, Take take) {
    size_t taken = 0;
    while (taken < n && iovcnt > 0) {
        size_t len = std::min(iov->iov_len, n - taken);
        // A refused piece stays in the view, because the loop ends before the entry is changed.
        // Empty entries are dropped without calling `take`.
        if (len > 0 && !take(base_of(*iov), len)) break;
        taken += len;
        if (len == iov->iov_len) {
            ++iov, --iovcnt;
        } else {
            iov->iov_base = base_of(*iov) + len;
            iov->iov_len -= len;
        }
    }
    return taken;
}

template <typename Take>
size_t iovector_view::take_back(size_t n, Take take) {
    size_t taken = 0;
    while (taken < n && iovcnt > 0) {
        iovec& last = iov[iovcnt - 1];
        size_t len = std::min(last.iov_len, n - taken);
        // The piece is the tail of the last entry: for lengths 4, 4 and n = 6, the second entry
        // goes whole, then the 2 bytes at offset 2 of the first.
        if (len > 0 && !take(base_of(last) + last.iov_len - len, len)) break;
        taken += len;
        if (len == last.iov_len)
            --iovcnt;
        else
            last.iov_len -= len;
    }
    return taken;
}

size_t iovector_view::extract_front(size_t n) {
    return take_front(n, [](char*, size_t) { return true; });
}

size_t iovector_view::extract_front(size_t n, void* buf) {
    auto* dst = static_cast<char*>(buf);
    return take_front(n, [&](char* p, size_t len) {
        dst = static_cast<char*>(memcpy(dst, p, len)) + len;
        return true;
    });
}

ssize_t iovector_view::extract_front(size_t n, iovector_view* out) {
    int slots = out->iovcnt;
    out->iovcnt = 0;
    bool full = false;
    size_t taken = take_front(n, [&](char* p, size_t len) {
        // The assignment records the overflow and its negation returns false, which stops
        // take_front. The pieces already listed in `out` stay removed from this view.
        if (out->iovcnt == slots) return !(full = true);
        out->iov[out->iovcnt++] = {p, len};
        return true;
    });
    return full ? -1 : static_cast<ssize_t>(taken);
}

size_t iovector_view::extract_back(size_t n) {
    return take_back(n, [](char*, size_t) { return true; });
}

size_t iovector_view::extract_back(size_t n, void* buf) {
    // The pieces come last first, so fill `buf` from its end.
    char* dst = static_cast<char*>(buf) + std::min(n, sum());
    return take_back(n, [&](char* p, size_t len) {
        memcpy(dst -= len, p, len);
        return true;
    });
}

ssize_t iovector_view::extract_back(size_t n, iovector_view* out) {
    const iovector_view entry = *out;
    // Slots are filled from the last one down, which keeps the pieces in view order. With 4 slots
    // and 2 pieces, `out` ends up starting at its third slot with a count of 2.
    iovec* slot = out->iov + std::max(out->iovcnt, 0);
    bool full = false;
    size_t taken = take_back(n, [&](char* p, size_t len) {
        if (slot == entry.iov) return !(full = true);
        *--slot = {p, len};
        return true;
    });
    if (full) {
        *out = entry;
        return -1;
    }
    out->iovcnt = static_cast<int>(entry.iov + std::max(entry.iovcnt, 0) - slot);
    out->iov = slot;
    return taken;
}

// Copies between the entries and flat memory, in entry order.
static size_t copy_flat(const iovector_view& v, char* flat, size_t n, bool to_flat) {
    size_t copied = 0;
    for (const auto& e : v) {
        if (copied == n) break;
        size_t len = std::min(e.iov_len, n - copied);
        if (to_flat)
            memcpy(flat + copied, e.iov_base, len);
        else
            memcpy(e.iov_base, flat + copied, len);
        copied += len;
    }
    return copied;
}

size_t iovector_view::memcpy_to(void* buf, size_t n) const {
    return copy_flat(*this, static_cast<char*>(buf), n, true);
}

size_t iovector_view::memcpy_from(const void* buf, size_t n) const {
    return copy_flat(*this, static_cast<char*>(const_cast<void*>(buf)), n, false);
}

size_t iovector_view::memcpy_iov(iovector_view* dst, iovector_view* src, size_t n) {
    size_t copied = 0;
    while (copied < n) {
        // Empty entries would stall the loop; drop them first.
        while (dst->iovcnt > 0 && dst->iov->iov_len == 0) ++dst->iov, --dst->iovcnt;
        while (src->iovcnt > 0 && src->iov->iov_len == 0) ++src->iov, --src->iovcnt;
        if (dst->empty() || src->empty()) break;
        // The shortest of the three limits each step, so entry borders need not match: dst lengths
        // 4, 4 and a src of 6 copy 4 bytes, then 2.
        size_t len = std::min({dst->iov->iov_len, src->iov->iov_len, n - copied});
        memcpy(dst->iov->iov_base, src->iov->iov_base, len);
        dst->extract_front(len);
        src->extract_front(len);
        copied += len;
    }
    return copied;
}

int IOAlloc::default_allocator(void*, RangeSize range, void** ptr) {
    *ptr = malloc(range.max);
    return *ptr ? range.max : -1;
}

int AlignedAlloc::aligned_allocator(void* alignment, IOAlloc::RangeSize range, void** ptr) {
    int err = posix_memalign(ptr, reinterpret_cast<uintptr_t>(alignment), range.max);
    // posix_memalign returns its error code instead of setting errno, so it is passed on here.
    if (err) {
        *ptr = nullptr;
        errno = err;
        return -1;
    }
    return range.max;
}

int IOAlloc::default_deallocator(void*, void* ptr) {
    free(ptr);
    return 0;
}

bool iovector::push_back(const iovec& entry) {
    if (_end >= _capacity) return false;
    // Nothing is recorded in bases(), so dispose drops this entry without freeing its buffer.
    slots()[_end++] = entry;
    return true;
}

size_t iovector::push_back_more(size_t n) {
    return push_more(n, false);
}
size_t iovector::push_front_more(size_t n) {
    return push_more(n, true);
}

size_t iovector::push_more(size_t n, bool front) {
    size_t added = 0;
    while (added < n) {
        if (front && _begin == 0) {
            LOG_ERROR("no more preserved space iovs[]");
            errno = ENOBUFS;
            break;
        }
        if (!front && _end >= _capacity) {
            LOG_ERROR("no more buffer space in iovs[] (capacity: ", _capacity, ")");
            errno = ENOBUFS;
            break;
        }
        // Checked before allocating, since a buffer without a record could not be freed by
        // dispose.
        if (_nbases >= _capacity) {
            errno = ENOBUFS;
            break;
        }
        auto& allocate = allocator().allocate;
        if (!allocate) break;
        // RangeSize holds ints, so a larger request is split over several turns. The minimum of 1
        // lets the allocator give less: for n = 10 and pieces of at most 4 bytes, the entries are
        // 4, 4 and 2.
        int wanted = static_cast<int>(std::min<size_t>(n - added, INT_MAX));
        void* buf = nullptr;
        int got = allocate({1, wanted}, &buf);
        if (!buf || got <= 0) break;
        bases()[_nbases++] = buf;
        // Never hand out more than asked, even if the allocator gave more.
        iovec entry = {buf, std::min<size_t>(got, wanted)};
        slots()[front ? --_begin : _end++] = entry;
        added += entry.iov_len;
    }
    return added;
}

void iovector::dispose() {
    auto& deallocate = allocator().deallocate;
    if (deallocate)
        for (uint16_t i = 0; i < _nbases; ++i) deallocate(bases()[i]);
    // With the records cleared, a second call, such as the one from the destructor, frees nothing
    // twice.
    _nbases = 0;
    _end = _begin;
}

// The entries as "{addr: <base>, len: <length>}, " one after another.
struct EntryList {
    const iovec* begin;
    const iovec* end;
};

static LogBuffer& operator<<(LogBuffer& b, const EntryList& list) {
    for (auto* e = list.begin; e != list.end; ++e)
        b << "{addr: " << e->iov_base << ", len: " << e->iov_len << "}, ";
    return b;
}

void iovector::take_over(iovector& src) {
    int count = src.iovcnt();
    // The reserved slots stay free, so a capacity of 8 with 2 reserved accepts at most 6 entries.
    if (count > _capacity - _begin) return;
    std::copy_n(src.iovec_begin(), count, iovec_end());
    _end += count;
    // The allocator moves along with the records, because the buffers must go back to the one they
    // came from.
    allocator() = src.allocator();
    std::copy_n(src.bases(), src._nbases, bases());
    _nbases = src._nbases;
    // Once `src` forgets its records, its own dispose no longer frees the buffers that this vector
    // now owns.
    src._nbases = 0;
    src._end = src._begin;
}

void iovector::debug_print() {
    LOG_DEBUG("iov sum: ", sum(), ", ", EntryList{iovec_begin(), iovec_end()});
}
