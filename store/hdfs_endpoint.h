#pragma once
// Endpoints of the service's HDFS-compatible interface end in this host-name
// suffix; every other endpoint is the object-store interface.

#include <string_view>

namespace ZelFileSystem {

inline constexpr std::string_view HDFS_ENDPOINT_SUFFIX = ".hdfs.zel-cloud.test";
static_assert(HDFS_ENDPOINT_SUFFIX.size() == 20);

// Keys of the HDFS client's option text that the mount program fills.
inline constexpr char kHdfsSdkOptLoggerAppender[] = "logger.appender";
inline constexpr char kHdfsSdkOptLoggerDir[] = "logger.dir";
inline constexpr char kHdfsSdkOptRandomWriteSyncInterval[] = "fs.zel.randomwrite.sync.interval.millisecond";

// True when the endpoint selects the HDFS backend and its settings.
inline bool is_hdfs_endpoint(std::string_view endpoint) { return endpoint.ends_with(HDFS_ENDPOINT_SUFFIX); }

}  // namespace ZelFileSystem
