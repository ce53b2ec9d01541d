// Administration commands on the mount's own UNIX-domain socket: the
// `stats` subcommand reads metrics and switches metric types on through it.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "metrics/metrics_query.h"
#include "metrics/uds_server.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "src/fs/zelfs_bg_service.h"

namespace ZelFileSystem {

std::string ZelFs::process_uds_request(std::string_view command, std::string_view argument) {
    if (command == "stats") {
        // The argument is followed by a NUL in memory, so it reads as a C string.
        const std::string seconds(argument);
        return Metric::get_metrics_string(static_cast<uint64_t>(strtoll(seconds.c_str(), nullptr, 10)));
    }
    if (command == "set-metrics") return Metric::set_enabled_metrics(argument);
    std::string reply = "Not supported for action \"";
    reply.append(command).append("\" and param \"").append(argument).append("\"");
    return reply;
}

int ZelFs::start_uds_server(std::promise<bool>& ready) {
    if (start_service_runtime("admin server") != 0) {
        ready.set_value(false);
        return -1;
    }
    const std::string path = Admin::generate_uds_path_from_pid(getpid());
    keltan::net::ISocketServer* server = Admin::create_uds_server(
        path, [this](std::string_view command, std::string_view argument) {
            return process_uds_request(command, argument);
        });
    if (!server) {
        // The mount goes on without it: create_uds_server said why.
        ZLOG_WARN("Failed to create uds server, errno: `", errno);
        ready.set_value(false);
        return stop_service_runtime();
    }
    if (server->start_loop(false) != 0) {
        ZLOG_ERROR("Failed to start Unix Domain Socket loop `, errno: `", path, errno);
        ready.set_value(false);
    } else {
        ZLOG_INFO("Start uds server: `", path);
        ready.set_value(true);
        sleep_until_stopped(stop_);
    }
    ZLOG_INFO("Destroy uds server");
    Admin::destroy_uds_server(server);
    ::unlink(path.c_str());
    return stop_service_runtime();
}

}  // namespace ZelFileSystem
