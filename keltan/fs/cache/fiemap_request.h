/*
 * The header and its extents share one buffer inside the object, so a request needs no heap.
 */
#pragma once
// An extent-map request with room for N extents, for IFile::fiemap.

#include <linux/fiemap.h>

#include <cstdint>
#include <cstring>

namespace keltan::fs {

template <uint32_t N>
class FiemapRequest {
public:
    FiemapRequest(uint64_t start, uint64_t length) {
        // Only the header needs zeroing: the call writes the extents, and just those below
        // mapped() may be read.
        memset(buf_, 0, sizeof(::fiemap));
        map()->fm_start = start;
        map()->fm_length = length;
        map()->fm_extent_count = N;
    }
    ::fiemap* map() { return reinterpret_cast<::fiemap*>(buf_); }
    uint32_t mapped() { return map()->fm_mapped_extents; }
    const ::fiemap_extent& extent(uint32_t i) { return map()->fm_extents[i]; }

private:
    alignas(::fiemap) char buf_[sizeof(::fiemap) + N * sizeof(::fiemap_extent)];
};

}  // namespace keltan::fs
