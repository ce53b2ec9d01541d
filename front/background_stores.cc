/*
 * Turns the mount flags into store options and starts the executors that run the store calls, each
 * with a store of its own. create_background_obj_stores() settles the credentials first, then the
 * options and the executor count, and only then makes threads. Some flags are written as well as
 * read here: the proxy and the executor count are stored back, so code that reads those flags
 * later sees the values in use.
 */
#include "front/background_stores.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "front/build_info.h"
#include "front/signals_blocked.h"
#include "front/mount_state.h"
#include "front/option_given.h"
#include "front/zel_credentials.h"
#include "options/zelfs_flags.h"
#include "src/common/bg_vcpu_env.h"
#include "src/common/zelfs_log.h"
#include "store/hdfs_endpoint.h"
#include "store/hdfs_store.h"

using ZelFileSystem::ObjStoreOptions;

namespace {

constexpr int kHdfsListPageSize = 1000;
// epoll, with the kinds of events the store calls wait for.
constexpr int kStoreEventEngine = 5;

void add_hdfs_client_options(ObjStoreOptions* options) {
    options->hdfs_client_options = FLAGS_zel_hdfs_client_options;
    // The SDK logs to files in the same base directory as the program, which needs a real
    // directory: not for an empty setting or standard output.
    if (!FLAGS_log_dir.empty() && FLAGS_log_dir != "/dev/stdout") {
        options->append_hdfs_client_option(ZelFileSystem::kHdfsSdkOptLoggerAppender, "file", false);
        options->append_hdfs_client_option(ZelFileSystem::kHdfsSdkOptLoggerDir, get_log_file_base_dir(FLAGS_log_dir),
                                           false);
    }
    // HDFS has its own defaults for these two, which apply only when the user did not give the
    // option.
    if (!option_given("enable_symlink")) options->enable_symlink = true;
    if (!option_given("max_list_ret_count")) options->max_list_ret_count = kHdfsListPageSize;
    options->append_hdfs_client_option(ZelFileSystem::kHdfsSdkOptRandomWriteSyncInterval,
                                       std::to_string(FLAGS_attr_timeout * 1000), false);
}

}  // namespace

ZelFileSystem::IObjStore* create_obj_store(keltan::Executor* executor, const std::string& key_id,
                                           const std::string& secret, const ObjStoreOptions& options) {
    // perform() hands back the lambda's result, so the caller waits for it and the captured
    // references stay valid.
    return executor->perform([&]() -> ZelFileSystem::IObjStore* {
        return ZelFileSystem::new_obj_store(key_id.c_str(), secret.c_str(), options);
    });
}

ObjStoreOptions make_obj_store_options(bool hdfs) {
    ObjStoreOptions options;
    options.endpoint = FLAGS_zel_endpoint;
    options.bucket = FLAGS_zel_bucket;
    options.region = FLAGS_zel_region;
    options.max_list_ret_count = FLAGS_max_list_ret_count;
    options.user_agent = std::string(kUserAgentPrefix) + kZelfsVersion;
    options.bind_ips = FLAGS_bind_ips;
    // From milliseconds to microseconds: 3000 becomes 3000000.
    options.timeout = FLAGS_zel_request_timeout_ms * 1000;
    options.bucket_prefix = FLAGS_zel_bucket_prefix;
    options.use_list_obj_v2 = FLAGS_use_list_obj_v2;
    options.use_auth_cache = FLAGS_use_auth_cache;
    options.enable_symlink = FLAGS_enable_symlink;
    options.auto_create_bucket = FLAGS_auto_create_bucket;
    options.agentic_bucket = FLAGS_agentic_bucket;

    const auto& proxy = environment_secrets().proxy;
    // An --http_proxy on the command line wins over the environment, even an empty one. The log
    // lines tell that a proxy is set but not its value.
    if (!option_given("http_proxy") && proxy) {
        ZLOG_INFO("Detected ZELFS_PROXY env var");
        FLAGS_http_proxy = *proxy;
    }
    options.http_proxy = FLAGS_http_proxy;
    if (!options.http_proxy.empty()) ZLOG_INFO("HTTP proxy is enabled");
    // Must come last, as it replaces enable_symlink and max_list_ret_count set above.
    if (hdfs) add_hdfs_client_options(&options);
    return options;
}

uint32_t store_executor_count(bool hdfs, unsigned hardware_threads) {
    if (hdfs) return 1;
    // hardware_concurrency() may return 0 when the number is unknown, and the flag then stays as
    // it is. A default of 4 on a machine with 2 threads would become 2; a count the user gave is
    // never lowered.
    if (!option_given("zel_vcpu_count") && hardware_threads != 0 && hardware_threads < FLAGS_zel_vcpu_count) {
        FLAGS_zel_vcpu_count = hardware_threads;
        ZLOG_DEBUG("zel_vcpu_count is set to `", hardware_threads);
    }
    return static_cast<uint32_t>(FLAGS_zel_vcpu_count);
}

int create_background_obj_stores() {
    const bool hdfs = ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint);
    ZelKeyPair keys = get_zel_credentials();
    const int ret = select_store_credentials(hdfs, &keys);
    // Nothing has been made yet, so there is nothing to undo.
    if (ret != 0) return ret;
    const ObjStoreOptions options = make_obj_store_options(hdfs);
    const uint32_t count = store_executor_count(hdfs, std::thread::hardware_concurrency());

    // Signals reach only the main thread.
    AllSignalsBlocked blocked;
    auto* env = new ZelFileSystem::BGVCpuObjStoreEnv();
    ZelFileSystem::g_bg_vcpu_env.obj_store_env = env;
    for (uint32_t i = 0; i < count; ++i) {
        // A new thread inherits the signal mask of the one that makes it, so the executors must be
        // made while `blocked` is alive.
        auto* executor = new keltan::Executor(kStoreEventEngine, 0, keltan::KeltanOptions{},
                                              keltan::ExecutorQueueOption{16, 1024});
        env->add_obj_store_env(executor, create_obj_store(executor, keys.key_id, keys.secret, options));
    }
    return 0;
}
