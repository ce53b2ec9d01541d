#pragma once
// One entry of a directory listing, as a store hands it to the file system.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ZelFileSystem {

struct ObjDirent {
    // Longest name an entry holds; longer names are cut to it.
    static constexpr size_t MAX_NAME_LEN = 255;

    // For a symbolic link, the length of the target as reading the link
    // returns it; 0 for a directory.
    int64_t size = 0;
    timespec mtime{};
    timespec atime{};
    // dirent type code: DT_DIR, DT_REG or DT_LNK.
    uint8_t type = 0;
    // Quotes included, as listed; empty for directories.
    std::string etag;
    // The last path component, NUL-terminated.
    char name[MAX_NAME_LEN + 1];
    uint16_t name_len = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;

    ObjDirent(std::string_view name, int64_t size, timespec mtime, uint8_t type, std::string etag);
    ObjDirent(std::string_view name, int64_t size, timespec mtime, uint8_t type, std::string etag,
              uint32_t mode, uint32_t uid, uint32_t gid, timespec atime);
};

}  // namespace ZelFileSystem
