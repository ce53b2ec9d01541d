/*
 * Carries a mount from its raw options to a running file system. The order of the steps matters:
 * options are gathered, trimmed, normalised and checked, then the log target, mount point and
 * directories are settled, and only then are the libfuse arguments built and the process detached.
 * Later steps read what earlier ones left in the FLAGS_ variables and the globals of mount_state.
 * A failure before detaching returns status 1 directly; after that, a status byte in the pipe
 * reports the outcome of a detached mount.
 */
#include "front/mount_startup.h"

#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front/command_line.h"
#include "front/failure_reason.h"
#include "front/fuse_device_check.h"
#include "front/log_directory.h"
#include "front/mount_logging.h"
#include "front/mount_state.h"
#include "front/option_checks.h"
#include "front/option_given.h"
#include "front/zel_credentials.h"
#include "options/option_input.h"
#include "options/zelfs_flags.h"
#include "src/common/checked_dir.h"
#include "src/common/utils.h"
#include "src/fs/read/disk_cache_dir.h"
#include "store/hdfs_endpoint.h"

namespace {

// The exit status of every failed mount: a negative error taken as a byte
// (234, 243...) would read as a death by a signal.
constexpr int kMountFailed = 1;

int exit_status_of(int result) { return result == 0 ? 0 : kMountFailed; }

void trim_string_options() {
    std::vector<google::CommandLineFlagInfo> flags;
    google::GetAllFlags(&flags);
    for (const auto& flag : flags) {
        // A flag still at its default is left alone: setting it would mark it as given, which
        // option_given() reads later.
        if (flag.type != "string" || flag.is_default) continue;
        // The cast keeps bytes above 127 from reaching isspace as negative numbers, which it does
        // not accept.
        const auto trimmed = trim_string_view(flag.current_value, [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; });
        if (trimmed.size() != flag.current_value.size())
            google::SetCommandLineOption(flag.name.c_str(), std::string(trimmed).c_str());
    }
}

void normalize_bucket_prefix() {
    std::string_view prefix = FLAGS_zel_bucket_prefix;
    if (prefix.empty()) return;
    // At most one slash goes from each end: "/a/b/" becomes "a/b" and "/" becomes empty, but "//a"
    // becomes "/a", which check_option_values() then refuses.
    if (prefix.front() == '/') prefix.remove_prefix(1);
    if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    google::SetCommandLineOption("zel_bucket_prefix", std::string(prefix).c_str());
}

void choose_log_target() {
    g_log_to_syslog = FLAGS_log_dir == "syslog";
    // A log_dir the user gave wins over the foreground rule: -f alone logs to standard output, -f
    // with --log_dir=/var/log logs to a file.
    g_log_to_stdout = FLAGS_log_dir == "/dev/stdout" || (!option_given("log_dir") && FLAGS_f);
    // The flag held a target's name, not a directory; once it is empty, run_mount() opens no log
    // directory for it.
    if (g_log_to_syslog || g_log_to_stdout) FLAGS_log_dir.clear();
}

// The mount point handed to libfuse, or empty after saying why there is none.
std::string check_mountpoint(const std::string& raw) {
    // A descriptor takes the place of the path: for 7 libfuse gets "/dev/fd/7", the directory
    // checks below are skipped and g_mountpoint stays empty.
    if (FLAGS_fuse_device_fd >= 0) {
        const std::string problem = fuse_device_fd_problem(FLAGS_fuse_device_fd, !FLAGS_f);
        if (!problem.empty()) {
            fprintf(stderr, "ERROR: invalid fuse_device_fd %d: %s\n", FLAGS_fuse_device_fd, problem.c_str());
            return {};
        }
        return "/dev/fd/" + std::to_string(FLAGS_fuse_device_fd);
    }
    g_mountpoint = normalize_path(raw);
    if (g_mountpoint.empty()) {
        fprintf(stderr, "ERROR: cannot normalize MOUNTPOINT: %s\n", raw.c_str());
        return {};
    }
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a directory, written without a
    // trailing slash, is refused as not a directory.
    const bool found = lstat(raw.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "ERROR: MOUNTPOINT %s: %s\n", raw.c_str(), found ? "not a directory" : strerror(errno));
        return {};
    }
    if (!FLAGS_nonempty) {
        const int full = check_dir_empty(raw);
        if (full < 0) {
            fprintf(stderr, "ERROR: failed to open MOUNTPOINT: %s: %s\n", raw.c_str(), strerror(errno));
            return {};
        }
        if (full > 0) {
            fprintf(stderr, "ERROR: MOUNTPOINT directory %s is not empty.\n", raw.c_str());
            return {};
        }
    }
    return g_mountpoint;
}

bool check_directories() {
    // Logging to a file with no directory named: there is none to check.
    if (FLAGS_log_dir.empty() && !g_log_to_syslog && !g_log_to_stdout) {
        fprintf(stderr, "ERROR: log directory \"\" is not a directory; choose another with --log_dir\n");
        return false;
    }
    if (!normalize_dir_flag(FLAGS_log_dir) || !normalize_dir_flag(FLAGS_disk_data_cache_dir) ||
        !normalize_dir_flag(FLAGS_temp_dir))
        return false;
    if (!validate_dir_params(FLAGS_log_dir, FLAGS_disk_data_cache_dir, FLAGS_temp_dir, g_mountpoint,
                             kLogDirRule.mode))
        return false;
    // An earlier mount's cache files are taken over; anything else is not.
    std::string why;
    if (!FLAGS_disk_data_cache_dir.empty() &&
        ZelFileSystem::check_disk_cache_dir(FLAGS_disk_data_cache_dir, &why) == 1) {
        fprintf(stderr, "ERROR: disk cache directory %s %s\n", FLAGS_disk_data_cache_dir.c_str(),
                why.empty() ? "is not empty" : why.c_str());
        return false;
    }
    return true;
}

void add_fuse_options(fuse_args* args) {
    if (FLAGS_d) fuse_opt_add_arg(args, "-odebug");
    if (FLAGS_ro) fuse_opt_add_arg(args, "-oro");
    if (FLAGS_allow_other) fuse_opt_add_arg(args, "-oallow_other");
    // This option makes the kernel check file modes and owners. An HDFS endpoint goes without it
    // unless the user asks for it.
    if (!ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint) || FLAGS_default_permissions)
        fuse_opt_add_arg(args, "-odefault_permissions");
    fuse_opt_add_arg(args, "-osubtype=zelfs2");
    // libfuse splits an -o value at commas: unescaped, a comma in the bucket
    // prefix or the endpoint would add mount options of its own (suid, ro...).
    const std::string fsname =
        "fsname=" + build_fsname(FLAGS_zel_bucket, FLAGS_zel_endpoint, FLAGS_zel_bucket_prefix);
    char* escaped = nullptr;
    // libfuse copies the argument, so the temporary string may end with the statement. If escaping
    // fails, the pointer is still null, which free accepts, and the mount goes on without an
    // fsname.
    if (fuse_opt_add_opt_escaped(&escaped, fsname.c_str()) == 0)
        fuse_opt_add_arg(args, (std::string("-o") + escaped).c_str());
    free(escaped);
}

}  // namespace

int run_mount(const std::string& conf, const std::string& mountpoint, const std::vector<std::string>& extras,
              const char* program) {
    take_environment_secrets();
    // The flag file first, so that the command line wins.
    std::vector<std::string> words = extras;
    if (!parse_options(conf, &words)) return kMountFailed;
    // The flag library's own --helpfull, --version...: print and exit.
    google::SetArgv(1, &program);
    google::HandleCommandLineHelpFlags();
    if (!check_required_options()) return kMountFailed;

    // Trimming comes first, since a space before the prefix's slash would hide that slash from the
    // next step. Both come before the checks, which must judge the final values.
    if (!FLAGS_skip_trim_options) trim_string_options();
    normalize_bucket_prefix();
    if (!check_option_values()) return kMountFailed;
    choose_log_target();
    note_raised_log_file_size();
    // Set before check_mountpoint(), which reads FLAGS_f, as do daemonize() and the final report.
    if (FLAGS_d) FLAGS_f = true;

    std::string fuse_mountpoint = check_mountpoint(mountpoint);
    // check_directories() compares against g_mountpoint, which check_mountpoint() sets, so the two
    // calls cannot be swapped.
    if (fuse_mountpoint.empty() || !check_directories()) return kMountFailed;
    // setup_mount_logging() later opens the log file through this directory's descriptor.
    if (!FLAGS_log_dir.empty() && !open_user_log_dir(FLAGS_log_dir)) return kMountFailed;

    // libfuse sees the program name, the mount point and the other words
    // that are no options.
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, program);
    fuse_opt_add_arg(&args, fuse_mountpoint.c_str());
    for (const auto& word : words) fuse_opt_add_arg(&args, word.c_str());

    fuse_cmdline_opts cmdline{};
    // On success cmdline.mountpoint is an allocated string that this function has to free.
    if (fuse_parse_cmdline(&args, &cmdline) != 0) {
        fuse_opt_free_args(&args);
        return kMountFailed;
    }
    add_fuse_options(&args);

    int status_pipe[2];
    if (pipe(status_pipe) != 0) {
        free(cmdline.mountpoint);
        fuse_opt_free_args(&args);
        return kMountFailed;
    }
    // Detaching comes before logging and the file system are set up, so no thread they start can
    // be lost in a fork, which keeps only the calling one.
    daemonize(FLAGS_f, status_pipe[0], status_pipe[1], [](char status, const std::string& reason) {
        log_exit_error(status, reason);
        return exit_status_of(status);
    });
    int result = kMountFailed;
    if (setup_mount_logging()) {
        result = create_zelfs_and_run_fuse(&args, cmdline.mountpoint, status_pipe[1]);
    } else {
        // create_zelfs_and_run_fuse() sends the status itself; here it never runs, so the failure
        // has to be sent in its place.
        send_status(status_pipe[1], 1);
    }
    close(status_pipe[0]);
    close(status_pipe[1]);
    free(cmdline.mountpoint);
    fuse_opt_free_args(&args);
    // Reduced to 0 or 1 before the cast: a result of -256 would turn into the char 0 and read as
    // success.
    if (FLAGS_f) log_exit_error(static_cast<char>(exit_status_of(result)), failure_reason());
    return exit_status_of(result);
}
