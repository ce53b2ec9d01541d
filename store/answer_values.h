#pragma once
// Numbers read from the service's answers. An answer is outside input: a
// number is taken only when the whole text is one, in its range, never its
// leading digits or a wrapped value.

#include <cstdint>
#include <string_view>

namespace keltan::objstore_from_keltan {

// Far above the largest object the service can hold: 1 PiB.
inline constexpr int64_t kMaxObjectSize = int64_t(1) << 50;

// A size in bytes: decimal digits only, from 0 to kMaxObjectSize.
bool read_object_size(std::string_view text, int64_t* size);
// A CRC-64: decimal digits only, within 64 bits.
bool read_crc64(std::string_view text, uint64_t* crc);

}  // namespace keltan::objstore_from_keltan
