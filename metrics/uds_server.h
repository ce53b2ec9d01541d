#pragma once
// The admin socket of a running mount: a UNIX-domain stream socket that
// takes one framed request per connection ("command,argument"), hands it to
// the file system's command callback and sends back its reply as one frame.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "keltan/net/socket.h"

namespace ZelFileSystem::Admin {

inline constexpr char kUdsDir[] = "/run/zelfs2";
// Requests are short commands; anything longer is not one.
inline constexpr uint64_t kMaxRequestSize = 64 << 10;
// Streams of the admin socket, both ends.
inline constexpr uint64_t kUdsTimeoutUs = 5'000'000;

// Takes the command and the argument (followed by a NUL in memory, so that it
// reads as a C string too) and returns the whole reply.
using UdsCommandCallback = std::function<std::string(std::string_view command, std::string_view argument)>;

struct UdsHandlerContext {
    UdsCommandCallback callback;
    // Besides root, only the mount's own user may talk to it.
    uid_t owner_uid;
};

// /run/zelfs2/zelfs2_uds_<pid>.sock; empty for pid 0.
std::string generate_uds_path_from_pid(int pid);

// Binds `path` (mode 0600; a stale socket file there is replaced) and
// listens; the caller starts the loop (start_loop) and at the end calls
// destroy_uds_server and removes the file. One server per process. Null,
// logged, when any step fails.
keltan::net::ISocketServer* create_uds_server(const std::string& path, UdsCommandCallback callback);

// Ends the loop, deletes the server and returns once the connections being
// served have ended, so that the callback is never called afterwards; null is
// ignored. Runs on a runtime thread.
void destroy_uds_server(keltan::net::ISocketServer* server);

// Serves the one request of a connection; peers of other users and malformed
// or incomplete frames are closed without a reply. Always 0.
int uds_connection_handler(UdsHandlerContext* ctx, keltan::net::ISocketStream* stream);

}  // namespace ZelFileSystem::Admin
