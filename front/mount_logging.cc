/*
 * Sends log lines to syslog, standard output or a file, as the two g_log_to flags say, so these
 * must be settled before the call. Only the file can make the setup fail. The level comes from
 * log_level, but the runtime's own logger is held to errors unless its logs are enabled, and on
 * syslog in either case.
 */
#include "front/mount_logging.h"

#include <cerrno>
#include <cstring>

#include "front/failure_reason.h"
#include "front/log_directory.h"
#include "front/mount_state.h"
#include "keltan/common/alog.h"
#include "keltan/common/alog_output_file.h"
#include "options/zelfs_flags.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

namespace {

constexpr uint64_t kNoThrottle = UINT64_MAX;

// The log file in the checked user directory; false when it cannot be opened.
bool open_log_file(int level) {
    const std::string path = join_paths(get_log_file_base_dir(FLAGS_log_dir), "zelfs2.log");
    const auto max_count = static_cast<int>(FLAGS_log_file_max_count);
    bool opened;
    // With the runtime's logs enabled the file is opened as the runtime's output at the chosen
    // level; otherwise it is the program's log, to which the runtime adds only errors.
    if (FLAGS_enable_keltan_logs) {
        opened = log_output_file_in(user_log_dir_fd(), path.c_str(), FLAGS_log_file_max_size, max_count, kNoThrottle) == 0;
        if (opened) default_logger.level = level;
    } else {
        opened = set_zelfs_log_setting_in(user_log_dir_fd(), path.c_str(), FLAGS_log_file_max_size, max_count,
                                          kNoThrottle, level) == 0;
        if (opened) set_default_logger_output_to_zelfs_log_file(ALOG_ERROR);
    }
    // The reason is built from errno, so a call put between the open and this line could replace
    // it.
    if (!opened) note_failure_reason("cannot open log file " + path + ": " + strerror(errno));
    return opened;
}

}  // namespace

bool setup_mount_logging() {
    const int level = FLAGS_log_level == "debug" ? ALOG_DEBUG : ALOG_INFO;
    if (g_log_to_syslog) {
        default_logger.level = ALOG_ERROR;
        set_zelfs_log_to_syslog(level);
        set_default_logger_output_to_syslog(ALOG_ERROR);
    } else if (g_log_to_stdout) {
        if (FLAGS_enable_keltan_logs) {
            default_logger.level = level;
        } else {
            default_logger.level = ALOG_ERROR;
            set_zelfs_log_to_stdout(level);
        }
    } else if (!open_log_file(level)) {
        return false;
    }
    keep_first_error_line();
    return true;
}
