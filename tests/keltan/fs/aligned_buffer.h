/*
 * Allocates heap buffers on 4096-byte boundaries, filled with one byte value.
 */
#pragma once
// Page-aligned buffers, as O_DIRECT I/O needs them.

#include <cstdlib>
#include <cstring>
#include <memory>

// Memory from posix_memalign has to go back through free, not delete[].
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeDeleter>;

inline AlignedBuffer aligned_buffer(size_t size, int fill = 0) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size)) return nullptr;
    memset(p, fill, size);
    return AlignedBuffer(static_cast<char*>(p));
}
