// Operations of the file system that are not served yet: they answer
// -ENOSYS, which the kernel takes as "not implemented".

#include <cerrno>

#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::rename(uint64_t, std::string_view, uint64_t, std::string_view, unsigned int) { return -ENOSYS; }

}  // namespace ZelFileSystem
