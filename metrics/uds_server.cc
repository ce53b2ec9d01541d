#include "metrics/uds_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "keltan/thread/thread.h"
#include "metrics/admin_frame.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem::Admin {

namespace {

constexpr int kBacklog = 1024;

constexpr uint64_t kDrainPollUs = 1000;

// The context of the process's server. Each connection holds a reference
// while it runs, which tells destroy_uds_server when the last one is done.
std::atomic<std::shared_ptr<UdsHandlerContext>> g_uds_context;

int serve_connection(void*, keltan::net::ISocketStream* stream) {
    const std::shared_ptr<UdsHandlerContext> ctx = g_uds_context.load();
    return ctx ? uds_connection_handler(ctx.get(), stream) : 0;
}

bool peer_allowed(const UdsHandlerContext* ctx, keltan::net::ISocketStream* stream) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (stream->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return false;
    return cred.uid == 0 || cred.uid == ctx->owner_uid;
}

// Only a socket is taken for a leftover of an earlier mount.
bool is_socket_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int bind_replacing_stale(keltan::net::ISocketServer* server, const std::string& path) {
    if (server->bind(path.c_str(), path.size()) == 0) return 0;
    if (errno != EADDRINUSE || !is_socket_file(path)) return -1;
    ZLOG_WARN("Remove UDS file: `", path);
    ::unlink(path.c_str());
    return server->bind(path.c_str(), path.size());
}

}  // namespace

std::string generate_uds_path_from_pid(int pid) {
    if (pid == 0) return {};
    return join_paths(kUdsDir, "zelfs2_uds_" + std::to_string(pid) + ".sock");
}

keltan::net::ISocketServer* create_uds_server(const std::string& path, UdsCommandCallback callback) {
    auto ctx = std::make_shared<UdsHandlerContext>(UdsHandlerContext{std::move(callback), ::geteuid()});
    std::unique_ptr<keltan::net::ISocketServer> server(keltan::net::new_uds_server(false));
    if (!server) ZLOG_ERROR_RETURN(0, nullptr, "Failed to new_uds_server");
    ::mkdir(kUdsDir, 0755);
    if (bind_replacing_stale(server.get(), path) < 0) {
        if (::geteuid() == 0) ZLOG_ERROR_RETURN(0, nullptr, "Failed to bind Unix Domain Socket `", path);
        // Expected of a mount by another user, which goes on without it.
        const int err = errno;
        ZLOG_WARN("Failed to bind Unix Domain Socket `: `; its directory ` is root's: a mount by another user has none "
                  "(--enable_admin_server=false leaves it out)",
                  path, strerror(err), kUdsDir);
        errno = err;
        return nullptr;
    }
    // Nobody can connect before listen, so the mode is in place in time.
    if (::chmod(path.c_str(), 0600) < 0) {
        ZLOG_ERROR_RETURN(0, nullptr, "Failed to set the mode of Unix Domain Socket `", path);
    }
    server->timeout(kUdsTimeoutUs);
    server->set_handler({nullptr, &serve_connection});
    if (server->listen(kBacklog) < 0) ZLOG_ERROR_RETURN(0, nullptr, "Failed to listen to Unix Domain Socket `", path);
    g_uds_context.store(std::move(ctx));
    return server.release();
}

void destroy_uds_server(keltan::net::ISocketServer* server) {
    if (!server) return;
    server->terminate();
    const std::shared_ptr<UdsHandlerContext> ctx = g_uds_context.exchange(nullptr);
    delete server;
    // No callback may run once this returns; connections time out in 5 s.
    while (ctx && ctx.use_count() > 1) keltan::thread_usleep(kDrainPollUs);
}

int uds_connection_handler(UdsHandlerContext* ctx, keltan::net::ISocketStream* stream) {
    if (!peer_allowed(ctx, stream)) {
        ZLOG_WARN("Refuse an admin request from another user");
        return 0;
    }
    std::string payload;
    if (recv_message(stream, payload, kMaxRequestSize) < 0) return 0;
    const std::string_view request(payload);
    const size_t comma = request.find(',');
    const std::string_view command = request.substr(0, comma);
    // Without a comma the argument is empty and points at the payload's NUL.
    const std::string_view argument =
        comma == std::string_view::npos ? request.substr(request.size()) : request.substr(comma + 1);
    send_message(stream, ctx->callback(command, argument));
    return 0;
}

}  // namespace ZelFileSystem::Admin
