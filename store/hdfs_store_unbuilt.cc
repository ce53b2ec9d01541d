// Attribute, lock, extended-attribute, link and stream slots of the HDFS
// store that are not built yet: they refuse until their own files replace
// these bodies.

#include <cerrno>

#include "store/hdfs_store.h"

namespace ZelFileSystem {

ssize_t ZelHdfsStore::put_object(std::string_view, const iovec*, int, uint64_t*, unsigned) { return -EOPNOTSUPP; }
int ZelHdfsStore::open_object(std::string_view, int, unsigned, RawObjHandle**) { return -EOPNOTSUPP; }
int ZelHdfsStore::get_symlink(std::string_view, std::string&) { return -EOPNOTSUPP; }
ssize_t ZelHdfsStore::put_symlink(std::string_view, std::string_view) { return -EOPNOTSUPP; }
int ZelHdfsStore::truncate_object(std::string_view, size_t) { return -EOPNOTSUPP; }
int ZelHdfsStore::set_permission(std::string_view, unsigned) { return -EOPNOTSUPP; }
int ZelHdfsStore::set_owner(std::string_view, unsigned, unsigned, int) { return -EOPNOTSUPP; }
int ZelHdfsStore::set_lock(std::string_view, off_t, off_t, short, long, uint64_t) { return -EOPNOTSUPP; }
int ZelHdfsStore::get_lock(std::string_view, off_t&, off_t&, short&, long&, uint64_t) { return -EOPNOTSUPP; }
int ZelHdfsStore::set_xattr(std::string_view, const char*, const char*, size_t, int) { return -EOPNOTSUPP; }
int ZelHdfsStore::get_xattr(std::string_view, const char*, char*, size_t) { return -EOPNOTSUPP; }
int ZelHdfsStore::list_xattr(std::string_view, char*, size_t) { return -EOPNOTSUPP; }
int ZelHdfsStore::remove_xattr(std::string_view, const char*) { return -EOPNOTSUPP; }

}  // namespace ZelFileSystem
