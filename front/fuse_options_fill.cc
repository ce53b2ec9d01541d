/*
 * Turns the mount flags into one settings record, with separate defaults for HDFS endpoints, then
 * installs that record, the file system and the HDFS-only operations. This has to happen before
 * the session is created, because libfuse copies the operations table then.
 */
#include "front/fuse_options_fill.h"

#include "front/option_given.h"
#include "options/zelfs_flags.h"
#include "src/common/zelfs_log.h"
#include "store/hdfs_endpoint.h"

namespace {

constexpr uint64_t kHdfsNegativeTimeout = 30;

uint64_t timeout_or_attr(int64_t value) {
    // -1 means not set: with attr_timeout at 60 it yields 60, while an explicit 0 stays 0 and
    // turns caching off.
    return value == -1 ? FLAGS_attr_timeout : static_cast<uint64_t>(value);
}

}  // namespace

FuseLLOptions fill_fuse_ll_options() {
    FuseLLOptions options;
    options.attr_timeout = timeout_or_attr(FLAGS_fuse_attr_timeout);
    options.negative_timeout = FLAGS_negative_timeout;
    options.readdirplus_mode = FLAGS_readdirplus ? 1 : 0;
    options.entry_timeout = timeout_or_attr(FLAGS_fuse_entry_timeout);
    // With nothing cached, the attributes readdirplus returns would expire at once, so plain
    // listings are used.
    if (options.attr_timeout == 0 && FLAGS_attr_timeout == 0 && options.entry_timeout == 0)
        options.readdirplus_mode = 0;
    options.ignore_fsync = true;
    options.async_upload = false;
    options.enable_flock = false;
    if (ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint)) {
        options.ignore_fsync = false;
        options.enable_flock = true;
        // Only 1 becomes 2, so readdirplus already switched off above stays off.
        if (options.readdirplus_mode == 1) options.readdirplus_mode = 2;
        if (!option_given("negative_timeout")) options.negative_timeout = kHdfsNegativeTimeout;
        ZLOG_INFO("HDFS endpoint detected");
        ZLOG_INFO("HDFS mode: ignore_fsync set to false");
        ZLOG_INFO("HDFS mode: negative_timeout set to `", options.negative_timeout);
    } else {
        options.ignore_fsync = FLAGS_ignore_fsync;
        // A temp_dir makes fsync reach the file system unless ignore_fsync was given explicitly.
        if (!FLAGS_temp_dir.empty() && !option_given("ignore_fsync")) {
            options.ignore_fsync = false;
            ZLOG_INFO("random write mode: ignore_fsync set to false");
        }
    }
    if (FLAGS_close_to_open && !FLAGS_sync_upload) {
        FLAGS_sync_upload = true;
        ZLOG_WARN("close_to_open is enabled, sync_upload is ignored.");
    }
    options.async_upload = !FLAGS_sync_upload;
    return options;
}

void parse_fuse_options(IFileSystemFuseLL* fs) {
    set_fuse_ll_options(fill_fuse_ll_options());
    set_fuse_ll_fs(fs);
    if (ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint)) {
        enable_fuse_ll_xattr_and_lock();
        ZLOG_INFO("HDFS mode: xattr/lock fuse hooks enabled");
    }
}
