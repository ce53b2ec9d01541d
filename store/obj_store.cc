#include "store/obj_store.h"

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

}  // namespace ZelFileSystem
