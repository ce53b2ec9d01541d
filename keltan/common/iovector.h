#pragma once
// Scatter-gather buffers: a non-owning view over iovec entries, and a
// fixed-capacity vector that allocates its own buffers and frees them.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "keltan/common/object.h"

// A window over an iovec array. Operations that consume bytes move the
// pointer, lower the count, or shorten the first or last entry in place.
struct iovector_view {
    iovec* iov = nullptr;
    int iovcnt = 0;

    iovector_view() = default;
    iovector_view(iovec* iov, int iovcnt) : iov(iov), iovcnt(iovcnt) {}

    bool empty() const { return iovcnt <= 0; }
    iovec* begin() const { return iov; }
    iovec* end() const { return iov + (iovcnt > 0 ? iovcnt : 0); }

    // Total length of all entries.
    size_t sum() const;

    // Keeps the first n bytes; returns n, or the total (unchanged) when the
    // view holds less.
    size_t shrink_to(size_t n);
    // Keeps the fewest leading whole entries holding at least n bytes and
    // returns the bytes kept beyond n; 0 and unchanged when there are fewer.
    // n = 0 empties the view and returns the former first entry's length.
    size_t shrink_less_than(size_t n);

    // Points `out` (whose count on entry is its number of slots) at `count`
    // bytes starting `offset` bytes in; returns the bytes covered, -1 when
    // `out` is null or has no slots.
    ssize_t slice(size_t count, size_t offset, iovector_view* out) const;

    // Remove n bytes (or all, when fewer) from the front or back; the
    // results are the bytes removed. The forms with a buffer copy them out
    // in view order; the forms with a view hand the pieces over as entries
    // and give -1 when its slots run out.
    size_t extract_front(size_t n);
    size_t extract_front(size_t n, void* buf);
    ssize_t extract_front(size_t n, iovector_view* out);
    size_t extract_back(size_t n);
    size_t extract_back(size_t n, void* buf);
    ssize_t extract_back(size_t n, iovector_view* out);

    // Gather into / scatter from flat memory; the view is unchanged.
    size_t memcpy_to(void* buf, size_t n) const;
    size_t memcpy_from(const void* buf, size_t n) const;
    // Copies up to n bytes from src's buffers to dst's, consuming both.
    static size_t memcpy_iov(iovector_view* dst, iovector_view* src, size_t n);

private:
    template <typename Take>
    size_t take_front(size_t n, Take take);
    template <typename Take>
    size_t take_back(size_t n, Take take);
};

// Total length of a caller's entries, which are only read; 0 for a count of
// 0 or less.
inline size_t iov_total(const iovec* iov, int iovcnt) {
    return iovector_view(const_cast<iovec*>(iov), iovcnt).sum();
}

// Where an iovector gets its buffers and returns them.
struct IOAlloc {
    struct RangeSize {
        int min;
        int max;
    };
    // Stores a buffer of at least `min` bytes through the out-pointer and
    // returns its size; 0 or less is a failure.
    using Allocate = Delegate<int, RangeSize, void**>;
    using Deallocate = Delegate<int, void*>;

    Allocate allocate{nullptr, &default_allocator};
    Deallocate deallocate{nullptr, &default_deallocator};

    // malloc of exactly `max` bytes, and free.
    static int default_allocator(void*, RangeSize range, void** ptr);
    static int default_deallocator(void*, void* ptr);
};

// Buffers aligned to the alignment carried as the context, freed by the
// default deallocator:
//   IOAlloc{{(void*)uintptr_t(4096), &AlignedAlloc::aligned_allocator}, {}}
struct AlignedAlloc {
    // posix_memalign of exactly `max` bytes; -1 with errno on failure.
    static int aligned_allocator(void* alignment, IOAlloc::RangeSize range, void** ptr);
};

// A fixed-capacity entry array with reserved slots in front of the entries
// in use, and a record of every buffer it allocated. The header is followed
// in memory by the entries, the allocator and the records; IOVectorEntity
// provides that storage.
class iovector {
public:
    iovector(const iovector&) = delete;
    iovector& operator=(const iovector&) = delete;

    uint16_t capacity() const { return _capacity; }
    uint16_t first_index() const { return _begin; }
    uint16_t end_index() const { return _end; }
    int iovcnt() const { return _end - _begin; }
    iovec* iovec_begin() { return slots() + _begin; }
    iovec* iovec_end() { return slots() + _end; }
    iovector_view view() { return {iovec_begin(), iovcnt()}; }
    size_t sum() { return view().sum(); }
    IOAlloc& allocator() { return *reinterpret_cast<IOAlloc*>(slots() + _capacity); }

    // Appends an entry for a buffer that the caller owns; false when full.
    bool push_back(const iovec& entry);

    // Obtains n more bytes from the allocator as new entries after the end
    // (or in the reserved slots before the begin, later pieces in front).
    // Returns the bytes added; fewer than n when slots, records or memory
    // run out.
    size_t push_back_more(size_t n);
    size_t push_front_more(size_t n);

    // Returns every recorded buffer to the allocator and empties the vector.
    void dispose();

    // Logs the total and each entry at DEBUG.
    void debug_print();

protected:
    iovector(uint16_t capacity, uint16_t reserved)
        : _capacity(capacity), _begin(reserved), _end(reserved), _nbases(0) {}
    ~iovector() = default;

    // Takes over the entries, allocator and records of `src` when they fit
    // behind this (empty) vector's reserved slots; otherwise leaves both
    // unchanged.
    void take_over(iovector& src);

private:
    size_t push_more(size_t n, bool front);

    iovec* slots() { return reinterpret_cast<iovec*>(this + 1); }
    void** bases() { return reinterpret_cast<void**>(&allocator() + 1); }

    uint16_t _capacity;
    uint16_t _begin;
    uint16_t _end;
    uint16_t _nbases;
};

// An iovector with its storage inline; a fresh one is empty behind
// `reserved` front slots and uses the default allocator.
template <uint16_t Capacity, uint16_t Reserved>
class IOVectorEntity : public iovector {
    static_assert(Reserved <= Capacity);

public:
    IOVectorEntity() : iovector(Capacity, Reserved) {}
    explicit IOVectorEntity(const IOAlloc& alloc) : iovector(Capacity, Reserved), _alloc(alloc) {}
    IOVectorEntity(IOVectorEntity&& src) : iovector(Capacity, Reserved) { take_over(src); }
    ~IOVectorEntity() { dispose(); }

private:
    // The layout iovector expects right after its header.
    [[maybe_unused]] iovec _slots[Capacity];
    IOAlloc _alloc;
    [[maybe_unused]] void* _bases[Capacity];
};
