/*
 * Runs a mount from start to finish: object stores, options, an optional disk cache, the file
 * system, then the FUSE session, which is served until it ends. Each of these steps needs the one
 * before it to have succeeded. The status byte starts at 1, is set to 0 once the mount is up, and
 * is sent at that moment. The stores and the cache hang off the global g_bg_vcpu_env, which is
 * handed to the file system, so they are freed after it.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "front/admin_socket_guard.h"
#include "front/background_disk_cache.h"
#include "front/background_stores.h"
#include "front/build_info.h"
#include "front/failure_reason.h"
#include "front/fs_options_init.h"
#include "front/fuse_options_fill.h"
#include "front/fuse_session_setup.h"
#include "front/metrics_thread.h"
#include "front/mount_startup.h"
#include "front/option_dump.h"
#include "front/ssl_probe.h"
#include "front/test_signal_handler.h"
#include "metrics/uds_server.h"
#include "options/zel_fs_options.h"
#include "options/zelfs_flags.h"
#include "src/common/bg_vcpu_env.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so setting the system time during a mount does not distort the figures.
long long us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// A session with its signal handlers, the test handler when asked for, and
// mounted; null on failure, logged, with nothing left behind.
fuse_session* new_mounted_session(fuse_args* args, ZelFileSystem::ZelFs* fs, const char* mountpoint) {
    fuse_session* session = new_zelfs_fuse_session(args, fs);
    if (!session) return nullptr;
    // A SIGUSR1 handler that is already there is kept and returns 0, so the mount goes on with it.
    if (FLAGS_enable_test_signal_handler && set_one_signal_handler(SIGUSR1, test_handler) != 0) {
        ZLOG_ERROR("set_test_signal_handlers failed with error: `", strerror(errno));
        discard_zelfs_fuse_session(session);
        return nullptr;
    }
    if (mount_zelfs_fuse_session(session, mountpoint) != 0) {
        discard_zelfs_fuse_session(session);
        return nullptr;
    }
    return session;
}

// The file system's life: init, mount, serve until the session ends, and
// tear down in reverse. Sets the status byte and writes it once mounted.
int run_file_system(const ZelFileSystem::ZelFsOptions& options, fuse_args* args, const char* mountpoint,
                    int status_fd, char* status, Clock::time_point t0) {
    auto* fs = new ZelFileSystem::ZelFs(options, ZelFileSystem::g_bg_vcpu_env, ZelFileSystem::create_heap_id_manager());
    // The file system makes the admin socket in init and removes it when deleted.
    if (options.enable_admin_server) guard_admin_socket(ZelFileSystem::Admin::generate_uds_path_from_pid(getpid()));
    const auto init_start = Clock::now();
    int result = fs->init();
    ZLOG_INFO("[MountTiming] fs->init completed in ` us", us_since(init_start));
    if (result != 0) {
        ZLOG_ERROR("Init ZelFileSystem failed with error `", result);
        *status = static_cast<char>(result);
        delete fs;
        unguard_admin_socket();
        return result;
    }

    // Exists only after a successful init. The stop at the end is called even when metrics_port is
    // below 1 and start never ran.
    MetricsThread metrics;
    if (FLAGS_metrics_port >= 1) {
        metrics.start();
        ZLOG_INFO("http server started");
    }
    parse_fuse_options(fs);

    const auto t1 = Clock::now();
    fuse_session* session = new_mounted_session(args, fs, mountpoint);
    if (session) {
        ZLOG_INFO("[MountTiming] fuse session setup and mount completed in ` us", us_since(t1));
        ZLOG_INFO("[MountTiming] total mount time: ` us (from entry to mount ready)", us_since(t0));
        *status = 0;
        // Has to go out before serving, which returns only when the session ends; later, the news
        // of a ready mount would come after its end.
        send_status(status_fd, *status);
        result = serve_zelfs_fuse_session(session, fs, FLAGS_fuse_threads);
        // The mountpoint is passed only when fuse_device_fd is negative; with a descriptor of 0 or
        // more the call gets null instead.
        end_zelfs_fuse_session(session, fs, FLAGS_fuse_device_fd < 0 ? mountpoint : nullptr);
    } else {
        result = 1;
    }
    delete fs;
    // Waits for the delete above, which removes the admin socket. It also runs when
    // enable_admin_server is off and nothing was guarded.
    unguard_admin_socket();
    metrics.stop();
    return result;
}

int start_disk_cache(ZelFileSystem::ZelFsOptions* options) {
    const int result = create_background_disk_cache(options);
    if (result != 0) {
        ZLOG_ERROR("Failed to initial disk cache, cache dir `, cache size `", FLAGS_disk_data_cache_dir,
                   FLAGS_disk_data_cache_size);
    } else {
        ZLOG_INFO("Enable disk cache, cache dir `, cache size `", FLAGS_disk_data_cache_dir, FLAGS_disk_data_cache_size);
    }
    return result;
}

}  // namespace

int create_zelfs_and_run_fuse(fuse_args* args, const char* fuse_mountpoint, int status_fd) {
    // Prints the first eight characters of the commit id, which must be at least that long.
    ZLOG_INFO("Zelfs2 version: `(`)", std::string_view(kZelfsVersion), std::string_view(kZelfsCommitId, 8));
    int result = -1;
    char status = 1;
    ZelFileSystem::ZelFsOptions options;
    const auto t0 = Clock::now();

    if (!SSLProbe::setup_ssl_env()) ZLOG_WARN("Failed to get SSL certificate file");
    result = create_background_obj_stores();
    if (result != 0) {
        ZLOG_ERROR("create_background_obj_stores failed, please check your zel config");
    } else {
        dump_mount_options();
        result = init_fs_options(&options);
        // The cache is given the options that init_fs_options has set up, so it comes second. If
        // it fails, the nonzero result keeps the file system from starting.
        if (result == 0 && !FLAGS_disk_data_cache_dir.empty()) result = start_disk_cache(&options);
        if (result == 0) result = run_file_system(options, args, fuse_mountpoint, status_fd, &status, t0);
    }
    // By now run_file_system has deleted the file system that was given these objects. With no
    // cache directory set no cache is created, and delete accepts a null pointer.
    delete ZelFileSystem::g_bg_vcpu_env.obj_store_env;
    ZelFileSystem::g_bg_vcpu_env.obj_store_env = nullptr;
    delete ZelFileSystem::g_bg_vcpu_env.disk_cache_env;
    ZelFileSystem::g_bg_vcpu_env.disk_cache_env = nullptr;
    // Reports the runs that never mounted, with 1 or the value taken from a failed init. After a
    // mounted run it sends the same 0 a second time.
    send_status(status_fd, status);
    return result;
}
