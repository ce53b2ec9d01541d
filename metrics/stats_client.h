#pragma once
// The `stats` subcommand's side of the admin socket: one connection per
// command, the reply printed on standard output. Runs on a runtime thread.

#include <cstdint>
#include <string>

namespace ZelFileSystem::Admin {

// Largest reply taken from a mount.
inline constexpr uint64_t kMaxReplySize = 16 << 20;

// Sends "command,argument" and receives the reply; 0, or -1 after printing
// why on standard error.
int send_uds_request(const std::string& path, const std::string& command, const std::string& argument,
                     std::string& reply);

// Prints the mount's metrics over the last `seconds` and a newline; 0 or -1.
int print_stats_from_uds_server(const std::string& path, uint64_t seconds);

// `stats show`: once, or with `live` every `interval` seconds until the
// process is stopped. Exit status 0, or 1 for a missing pid or a mount that
// cannot be reached.
int stats_show_command_handler(bool live, int pid, uint64_t interval);

// `stats set`: switches the counted metric types; exit status as above.
int stats_set_command_handler(int pid, const std::string& filter);

}  // namespace ZelFileSystem::Admin
