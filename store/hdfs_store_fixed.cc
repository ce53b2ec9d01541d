// Slots the HDFS endpoint has no counterpart for: they answer at once, touch
// none of their arguments and log nothing. The core renames directories with
// one rename_dir call, so no batch deletion or descendant listing is needed.

#include <cerrno>

#include "store/hdfs_store.h"

namespace ZelFileSystem {

int ZelHdfsStore::head_object(std::string_view, ObjectHeaderMeta&) { return -EOPNOTSUPP; }

ssize_t ZelHdfsStore::get_object_range(std::string_view, const iovec*, int, off_t, std::string*) {
    return -EOPNOTSUPP;
}

int ZelHdfsStore::copy_object(std::string_view, std::string_view, bool, bool) { return -EOPNOTSUPP; }

ssize_t ZelHdfsStore::append_object(std::string_view, const iovec*, int, off_t, uint64_t*, bool) {
    return -EOPNOTSUPP;
}

int ZelHdfsStore::init_multipart_upload(std::string_view, void**) { return -EOPNOTSUPP; }

ssize_t ZelHdfsStore::upload_part(void*, const iovec*, int, int, uint64_t*) { return -EOPNOTSUPP; }

int ZelHdfsStore::upload_part_copy(void*, off_t, size_t, int, uint64_t*) { return -EOPNOTSUPP; }

int ZelHdfsStore::complete_multipart_upload(void*, uint64_t*, std::string*) { return -EOPNOTSUPP; }

int ZelHdfsStore::abort_multipart_upload(void*) { return -EOPNOTSUPP; }

int ZelHdfsStore::delete_objects_under_dir(std::string_view, const std::vector<std::string_view>&) {
    return -EOPNOTSUPP;
}

int ZelHdfsStore::list_dir_descendants(std::string_view, std::vector<std::string>&, std::function<bool()>, bool*) {
    return -EOPNOTSUPP;
}

}  // namespace ZelFileSystem
