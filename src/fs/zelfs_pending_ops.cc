// Operations of the file system that are not served yet: they answer
// -ENOSYS, which the kernel takes as "not implemented".

#include <cerrno>

#include "src/fs/zelfs.h"

namespace ZelFileSystem {

}  // namespace ZelFileSystem
