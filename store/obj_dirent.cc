/*
 * Builds listing entries: the short constructor forwards to the full one with zero mode, ids and
 * access time.
 */
#include "store/obj_dirent.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ZelFileSystem {

ObjDirent::ObjDirent(std::string_view name, int64_t size, timespec mtime, uint8_t type,
                     std::string etag)
    : ObjDirent(name, size, mtime, type, std::move(etag), 0, 0, 0, timespec{}) {}

ObjDirent::ObjDirent(std::string_view entry_name, int64_t size, timespec mtime, uint8_t type,
                     std::string etag, uint32_t mode, uint32_t uid, uint32_t gid, timespec atime)
    : size(size), mtime(mtime), atime(atime), type(type), etag(std::move(etag)), mode(mode),
      uid(uid), gid(gid) {
    // A 300-byte name is cut to 255, which puts the NUL at index 255, the last byte of the array.
    name_len = uint16_t(std::min(entry_name.size(), MAX_NAME_LEN));
    memcpy(name, entry_name.data(), name_len);
    name[name_len] = '\0';
}

}  // namespace ZelFileSystem
