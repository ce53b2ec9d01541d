#pragma once
// Endpoints of the service's HDFS-compatible interface end in this host-name
// suffix; every other endpoint is the object-store interface.

#include <string_view>

namespace ZelFileSystem {

inline constexpr std::string_view HDFS_ENDPOINT_SUFFIX = ".hdfs.zel-cloud.test";
static_assert(HDFS_ENDPOINT_SUFFIX.size() == 20);

}  // namespace ZelFileSystem
