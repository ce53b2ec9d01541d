/*
 * Sends one command to a running mount over its admin socket and prints the answer. Both handlers
 * turn the pid into a socket path and go through send_uds_request, which opens a new connection
 * each time and prints its own errors, so its callers only pass the failure on as an exit status.
 */
#include "metrics/stats_client.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "keltan/net/socket.h"
#include "keltan/thread/thread.h"
#include "metrics/admin_frame.h"
#include "metrics/uds_server.h"

namespace ZelFileSystem::Admin {

namespace {

// The longest sleep whose microseconds still fit in 64 bits; a larger interval would wrap around
// to an arbitrary, perhaps very short, pause.
constexpr uint64_t kMaxSleepSeconds = UINT64_MAX / 1'000'000;

void print_line(FILE* out, const std::string& text) {
    fwrite(text.data(), 1, text.size(), out);
    fputc('\n', out);
    // Flushed at once, so that live output reaches a pipe or file as each report is printed.
    fflush(out);
}

bool pid_given(int pid) {
    if (pid != 0) return true;
    print_line(stderr, "Error: pid is not specified");
    return false;
}

void print_local_time() {
    char text[64];
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    printf("%s ", text);
}

}  // namespace

int send_uds_request(const std::string& path, const std::string& command, const std::string& argument,
                     std::string& reply) {
    std::unique_ptr<keltan::net::ISocketClient> client(keltan::net::new_uds_client());
    if (!client) {
        print_line(stderr, "Failed to new_uds_client");
        return -1;
    }
    client->timeout(kUdsTimeoutUs);
    std::unique_ptr<keltan::net::ISocketStream> stream(client->connect(path.c_str(), path.size()));
    // The reason is read from errno right after the connect, before printing could change it.
    if (!stream) {
        // The socket is the mount user's, mode 0600.
        const bool refused = errno == EACCES || errno == EPERM;
        print_line(stderr, "Failed to connect to " + path +
                               (refused ? ": permission denied: only root and the mount's owner" : ""));
        return -1;
    }
    // The mount splits at the first comma only, so an argument may hold commas:
    // "set-metrics,fs,zel" arrives as "set-metrics" with "fs,zel".
    if (send_message(stream.get(), command + "," + argument) < 0 ||
        recv_message(stream.get(), reply, kMaxReplySize) < 0) {
        print_line(stderr, "Failed to get a reply from " + path);
        return -1;
    }
    return 0;
}

int print_stats_from_uds_server(const std::string& path, uint64_t seconds) {
    std::string reply;
    if (send_uds_request(path, "stats", std::to_string(seconds), reply) < 0) return -1;
    // The mount answers nothing when nothing was counted in the interval.
    print_line(stdout, reply.empty() ? "No metrics in the last " + std::to_string(seconds) + " s" : reply);
    return 0;
}

int stats_show_command_handler(bool live, int pid, uint64_t interval) {
    if (!pid_given(pid)) return 1;
    const std::string path = generate_uds_path_from_pid(pid);
    if (!live) return print_stats_from_uds_server(path, interval) < 0 ? 1 : 0;
    for (;;) {
        print_local_time();
        // The first failed request ends the live loop, so it does not keep polling a mount that
        // has gone.
        if (print_stats_from_uds_server(path, interval) < 0) return 1;
        // The interval is both the window asked for and the pause, so with 5 each report covers
        // about the time since the previous one.
        if (interval > 0) keltan::thread_usleep(keltan::Timeout(std::min(interval, kMaxSleepSeconds) * 1'000'000));
    }
}

int stats_set_command_handler(int pid, const std::string& filter) {
    if (!pid_given(pid)) return 1;
    std::string reply;
    if (send_uds_request(generate_uds_path_from_pid(pid), "set-metrics", filter, reply) < 0) return 1;
    print_line(stdout, reply);
    return 0;
}

}  // namespace ZelFileSystem::Admin
