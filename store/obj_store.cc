#include "store/obj_store.h"

#include <dirent.h>

#include <cerrno>

namespace ZelFileSystem {

// Operations a backend may leave out.

ssize_t IObjStore::get_object_range_to_fd(std::string_view, int, off_t, off_t, size_t) {
    return -ENOSYS;
}

ssize_t IObjStore::put_object_from_fd(std::string_view, int, off_t, size_t, uint64_t*,
                                      std::string*) {
    return -ENOSYS;
}

int IObjStore::delete_bucket() {
    return -ENOSYS;
}

ssize_t IObjStore::upload_part_from_fd(void*, int, off_t, size_t, int, uint64_t*) {
    return -ENOSYS;
}

// Objects of the object store carry no owner or mode: the kernel checks
// permissions from the attributes the mount reports.
int IObjStore::check_permission(PermOp, const struct stat*, unsigned, unsigned) {
    return 0;
}

int IObjStore::set_times(std::string_view, int64_t, int64_t) {
    return -ENOSYS;
}

off_t IObjStore::shown_link_size(std::string_view path, off_t stored) {
    std::string target;
    return get_symlink(path, target) == 0 ? off_t(target.size()) : stored;
}

void IObjStore::size_listed_links(std::string_view dir, std::vector<ObjDirent>& entries, size_t first) {
    std::string path(dir);
    if (!path.ends_with('/')) path += '/';
    const size_t dir_length = path.size();
    for (size_t i = first; i < entries.size(); ++i) {
        ObjDirent& entry = entries[i];
        if (entry.type != DT_LNK) continue;
        path.resize(dir_length);
        path.append(entry.name, entry.name_len);
        entry.size = shown_link_size(path, entry.size);
    }
}

}  // namespace ZelFileSystem
