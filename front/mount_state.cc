/*
 * Holds the decisions that the mount start-up shares between its steps, and the helpers that work
 * with them. log_exit_error() picks its hint from the log target flags, so it points to the right
 * place only once the target is chosen.
 */
#include "front/mount_state.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "options/zelfs_flags.h"
#include "src/common/checked_dir.h"
#include "src/common/utils.h"

std::string g_mountpoint;
bool g_log_to_syslog = false;
bool g_log_to_stdout = false;

int check_dir_empty(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return -1;
    int result = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            result = 1;
            break;
        }
    }
    if (result == 0 && errno != 0) result = -1;
    // closedir may change errno, which the caller prints after a -1.
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return result;
}

std::string get_log_file_base_dir(const std::string& log_dir) {
    // The real user id counts, not the effective one: "/var/log" and the user "nobody" give
    // "/var/log/nobody".
    return join_paths(log_dir, user_name_or_id(getuid()));
}

void log_exit_error(char status, const std::string& reason) {
    if (status == 0) {
        // In the foreground run_mount() calls this after the unmount, when a success line would
        // come too late.
        if (!FLAGS_f)
            printf("Mount zel://%s to %s successfully\n", join_paths(FLAGS_zel_bucket, FLAGS_zel_bucket_prefix).c_str(),
                   g_mountpoint.c_str());
        fflush(stdout);
        return;
    }
    if (!reason.empty() && !g_log_to_stdout) fprintf(stderr, "ERROR: %s\n", reason.c_str());
    if (g_log_to_stdout) {
        fprintf(stderr, "ERROR: failed to mount zelfs2, see more details in logs\n");
    } else if (g_log_to_syslog) {
        fprintf(stderr, "ERROR: failed to mount zelfs2, see more details via: journalctl -t zelfs2\n");
    } else {
        fprintf(stderr, "ERROR: failed to mount zelfs2, see more details in log dir: %s\n",
                get_log_file_base_dir(FLAGS_log_dir).c_str());
    }
    fflush(stderr);
}
