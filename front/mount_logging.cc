#include "front/mount_logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "front/mount_state.h"
#include "keltan/common/alog.h"
#include "keltan/common/alog_output_file.h"
#include "options/zelfs_flags.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

namespace {

constexpr mode_t kUserLogDirMode = 0700;
constexpr uint64_t kNoThrottle = UINT64_MAX;

// The user's own log directory: made private, or taken only when it is a real
// directory of this user, so nobody else can place the log file.
bool ensure_user_log_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), kUserLogDirMode) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           access(dir.c_str(), R_OK | W_OK | X_OK) == 0;
}

}  // namespace

void setup_mount_logging() {
    const int level = FLAGS_log_level == "debug" ? ALOG_DEBUG : ALOG_INFO;
    if (g_log_to_syslog) {
        default_logger.level = ALOG_ERROR;
        set_zelfs_log_to_syslog(level);
        set_default_logger_output_to_syslog(ALOG_ERROR);
        return;
    }
    if (g_log_to_stdout) {
        if (FLAGS_enable_keltan_logs) {
            default_logger.level = level;
        } else {
            default_logger.level = ALOG_ERROR;
            set_zelfs_log_to_stdout(level);
        }
        return;
    }
    const std::string dir = get_log_file_base_dir(FLAGS_log_dir);
    if (!ensure_user_log_dir(dir)) return;
    const std::string path = join_paths(dir, "zelfs2.log");
    if (FLAGS_enable_keltan_logs) {
        if (log_output_file(path.c_str(), FLAGS_log_file_max_size, static_cast<int>(FLAGS_log_file_max_count), kNoThrottle) == 0)
            default_logger.level = level;
        return;
    }
    if (set_zelfs_log_setting(path.c_str(), FLAGS_log_file_max_size, static_cast<int>(FLAGS_log_file_max_count), kNoThrottle,
                              level) == 0)
        set_default_logger_output_to_zelfs_log_file(ALOG_ERROR);
}
