#include "src/fs/read/disk_cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "keltan/fs/cache/file_cache_pool.h"
#include "src/common/checked_dir.h"
#include "src/fs/read/disk_cache.h"
#include "src/fs/read/disk_cache_env.h"

namespace ZelFileSystem {

namespace {

// The characters of a hash text.
bool base64url(std::string_view text) {
    for (char c : text) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return true;
}

bool is_cache_dir_name(std::string_view name) {
    return name.size() == kDiskCacheDirNameLength && base64url(name);
}

bool is_cache_file_name(std::string_view name) {
    size_t plus = 0;
    while (plus < name.size() && name[name.size() - 1 - plus] == '+') ++plus;
    return plus < size_t(kDiskCacheNameAttempts) && name.size() - plus == kDiskCacheFileNameLength &&
           base64url(name.substr(0, kDiskCacheFileNameLength));
}

// The entry's type, without following a link.
unsigned char type_of(int dir_fd, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

// Runs accept(dir_fd, name, type) on each entry of the directory `name`
// under `parent_fd` but "." and "..": 0 when it accepted all, 1 at the first
// it refused, -1 when the directory cannot be read (with O_NOFOLLOW in
// `flags`, a link in its place cannot).
template <typename Accept>
int each_entry(int parent_fd, const char* name, int flags, Accept&& accept) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    int result = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        result = accept(fd, entry_name, type_of(fd, entry));
        if (result != 0) break;
        errno = 0;
    }
    if (result == 0 && errno != 0) result = -1;
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return result;
}

// Names below the cache directory, without their leading "/".
constexpr std::string_view kProbeDir = DiskCacheEnv::kProbeDir + 1;
constexpr std::string_view kProbeFile = std::string_view(DiskCacheEnv::kProbeFile).substr(kProbeDir.size() + 2);
constexpr std::string_view kFiemapProbeFile = keltan::fs::FileCachePool::kFiemapProbeFile + 1;

// A file the disk cache makes in the directory `dir` of the cache directory.
bool is_cache_file(std::string_view dir, std::string_view file, unsigned char type) {
    return type == DT_REG && (is_cache_file_name(file) || (dir == kProbeDir && file == kProbeFile));
}

}  // namespace

int check_disk_cache_dir(const std::string& dir, std::string* why) {
    const auto refuse = [why](std::string_view path, unsigned char type) {
        if (why && type == DT_LNK) *why = "holds a symbolic link: " + std::string(path);
        return 1;
    };
    // The directory itself may be reached through a link, as the mount uses it.
    return each_entry(AT_FDCWD, dir.c_str(), 0, [&](int dir_fd, std::string_view name, unsigned char type) {
        if (type == DT_REG) return name == kFiemapProbeFile ? 0 : 1;
        if (type != DT_DIR || !(is_cache_dir_name(name) || name == kProbeDir)) return refuse(name, type);
        const std::string sub(name);
        // Cache files are found by names anyone can compute: a directory
        // another user can change could hold theirs.
        struct stat st;
        if (::fstatat(dir_fd, sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || others_can_change(st)) {
            if (why) *why = "holds a directory another user can change: " + sub;
            return 1;
        }
        const int r = each_entry(dir_fd, sub.c_str(), O_NOFOLLOW, [&](int, std::string_view file, unsigned char t) {
            return is_cache_file(name, file, t) ? 0 : refuse(sub + "/" + std::string(file), t);
        });
        // What cannot be read cannot be vouched for.
        return r == 0 ? 0 : 1;
    });
}

}  // namespace ZelFileSystem
