#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "front/background_stores.h"
#include "front/build_info.h"
#include "front/fs_options_init.h"
#include "front/mount_startup.h"
#include "front/option_dump.h"
#include "front/ssl_probe.h"
#include "options/zel_fs_options.h"
#include "src/common/bg_vcpu_env.h"
#include "options/zelfs_flags.h"
#include "src/common/zelfs_log.h"

namespace {

void write_status(int status_fd, char status) {
    if (!FLAGS_f && write(status_fd, &status, 1) != 1) ZLOG_WARN("cannot write the start-up status: `", errno);
}

}  // namespace

int create_zelfs_and_run_fuse(fuse_args* /*args*/, const char* /*fuse_mountpoint*/, int status_fd) {
    ZLOG_INFO("Zelfs2 version: `(`)", std::string_view(kZelfsVersion), std::string_view(kZelfsCommitId, 8));
    int result = -1;
    char status = 1;
    ZelFileSystem::ZelFsOptions options;

    if (!SSLProbe::setup_ssl_env()) ZLOG_WARN("Failed to get SSL certificate file");
    result = create_background_obj_stores();
    if (result != 0) {
        ZLOG_ERROR("create_background_obj_stores failed, please check your zel config");
    } else {
        dump_mount_options();
        result = init_fs_options(&options);
        if (result == 0) {
            // The file system and its FUSE session are not wired in yet.
            ZLOG_ERROR("Init ZelFileSystem failed with error `", -ENOSYS);
            result = -ENOSYS;
            status = static_cast<char>(result);
        }
    }
    delete ZelFileSystem::g_bg_vcpu_env.obj_store_env;
    ZelFileSystem::g_bg_vcpu_env.obj_store_env = nullptr;
    write_status(status_fd, status);
    return result;
}
