#include "keltan/thread/stack_pool.h"

#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "keltan/thread/scheduler.h"

namespace keltan {

namespace {

constexpr uint32_t MIN_CLASS_BITS = 12;  // 4 KiB
constexpr uint32_t MAX_CLASS_BITS = 26;  // 64 MiB
constexpr uint32_t CLASSES = MAX_CLASS_BITS - MIN_CLASS_BITS + 1;
constexpr int TOO_LARGE = -1;

std::atomic<size_t> trim_threshold{size_t(1) << 30};

// The class whose blocks are the power of two not below `size`.
int size_class(size_t size) {
    if (size > UINT32_MAX) return TOO_LARGE;  // not truncated into a small class
    if (size <= 1) return 0;
    const uint32_t bits = std::bit_width(uint32_t(size - 1));
    if (bits <= MIN_CLASS_BITS) return 0;
    if (bits > MAX_CLASS_BITS) return TOO_LARGE;
    return int(bits - MIN_CLASS_BITS);
}

size_t class_size(int cls) {
    return size_t(1) << (cls + MIN_CLASS_BITS);
}

// A stack block as the default allocator makes it, but silent on failure:
// the pool's callers decide what to log.
void* allocate_block(size_t size) {
    void* p = nullptr;
    const int err = posix_memalign(&p, page_size, size);
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    madvise(p, size, MADV_NOHUGEPAGE);
    mprotect(p, page_size, PROT_NONE);  // the guard page below the stack
    return p;
}

class PooledStackAllocator {
public:
    ~PooledStackAllocator() {
        for (int cls = 0; cls < int(CLASSES); ++cls) {
            for (void* block : free_[cls])
                default_keltan_thread_stack_dealloc(nullptr, block, class_size(cls));
        }
    }

    void* alloc(size_t size) {
        const int cls = size_class(size);
        if (cls == TOO_LARGE) return allocate_block(size);
        std::vector<void*>& blocks = free_[cls];
        if (!blocks.empty()) {
            void* block = blocks.back();
            blocks.pop_back();
            pooled_bytes_ -= class_size(cls);
            // The last thread's frames left their redzones in the shadow.
            if (block) ASAN_UNPOISON_MEMORY_REGION(block, class_size(cls));
            if (block) return block;
        }
        return allocate_block(class_size(cls));
    }

    void dealloc(void* ptr, size_t size) {
        const int cls = size_class(size);
        if (cls == TOO_LARGE) return default_keltan_thread_stack_dealloc(nullptr, ptr, size);
        if (pooled_bytes_ + class_size(cls) >= trim_threshold.load(std::memory_order_relaxed)) {
            return default_keltan_thread_stack_dealloc(nullptr, ptr, class_size(cls));
        }
        free_[cls].push_back(ptr);
        pooled_bytes_ += class_size(cls);
    }

    size_t trim(size_t keep) {
        size_t released = 0;
        for (int cls = 0; pooled_bytes_ > keep; cls = (cls + 1) % CLASSES) {
            std::vector<void*>& blocks = free_[cls];
            if (blocks.empty()) continue;
            default_keltan_thread_stack_dealloc(nullptr, blocks.back(), class_size(cls));
            blocks.pop_back();
            pooled_bytes_ -= class_size(cls);
            released += class_size(cls);
        }
        return released;
    }

private:
    size_t pooled_bytes_ = 0;
    std::vector<void*> free_[CLASSES];  // last in, first out
};

// Built on first use; its destructor releases the pool when the OS thread ends.
PooledStackAllocator& this_thread_pool() {
    static thread_local PooledStackAllocator pool;
    return pool;
}

}  // namespace

void* pooled_stack_alloc(void*, size_t size) {
    return this_thread_pool().alloc(size);
}

void pooled_stack_dealloc(void*, void* ptr, size_t size) {
    this_thread_pool().dealloc(ptr, size);
}

size_t pooled_stack_trim_current_vcpu(size_t keep) {
    return this_thread_pool().trim(keep);
}

size_t pooled_stack_trim_threshold(size_t threshold) {
    trim_threshold.store(threshold, std::memory_order_relaxed);
    return threshold;
}

}  // namespace keltan
