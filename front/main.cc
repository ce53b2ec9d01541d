// zelfs2: shows a bucket of the zel object-storage service as a local directory.
#include <CLI/CLI.hpp>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "front/build_info.h"
#include "front/command_line.h"
#include "front/mount_startup.h"
#include "keltan/common/alog.h"
#include "keltan/init.h"
#include "keltan/thread/signal.h"
#include "metrics/stats_client.h"
#include "options/decimal_number.h"

namespace {

// A whole-number argument, read as the mount options' numbers are; one
// outside [lo, hi] is refused with that rule.
template <class T>
CLI::Option* add_number_option(CLI::App* app, const std::string& name, T& value, T lo, T hi,
                               const std::string& help) {
    const auto in_range = [lo, hi](std::string& text) {
        const auto number = parse_decimal<T>(text);
        return number && lo <= *number && *number <= hi ? std::string() : decimal_rule(lo, hi);
    };
    return app
        ->add_option_function<std::string>(
            name, [&value](const std::string& text) { value = *parse_decimal<T>(text); }, help)
        ->check(CLI::Validator(in_range, ""))
        ->type_name(std::is_signed_v<T> ? "INT" : "UINT");
}

struct CommandLine {
    CLI::App app{"This is used to mount an ZEL bucket to a local directory."};
    CLI::App* mount = nullptr;
    CLI::App* stats = nullptr;
    CLI::App* set = nullptr;
    CLI::App* show = nullptr;
    bool version = false;
    std::string conf;
    std::string mountpoint;
    bool mount_help = false;
    // 0 when not given; a process id is a positive int.
    int32_t pid = 0;
    std::string filter;
    bool live = false;
    uint64_t interval = 1;

    CommandLine() {
        app.add_flag("-v,--version", version, "Show version");
        mount = app.add_subcommand("mount", "Mount an ZEL bucket to the target directory.");
        mount->set_help_flag("--original-help", "Print this help message and exit");
        mount->add_option("-c,--conf", conf, "Configure file path")->check(CLI::ExistingFile);
        mount->add_option("MOUNTPOINT", mountpoint, "Directory to mount to");
        mount->add_flag("-h,--help", mount_help, "Show help information for mount cmd");
        mount->allow_extras();
        stats = app.add_subcommand("stats", "Manage metrics of zelfs2.")->group("");
        set = stats->add_subcommand("set", "Enable metrics of zelfs2.")->group("Subcommands");
        add_number_option(set, "-p,--pid", pid, 1, INT32_MAX, "Enable metrics of specified pid");
        set->add_option("-f,--filter", filter,
                        "Enable metrics by filter (e.g. fs, zel)\nSet empty or not set will have io metrics enabled only");
        show = stats->add_subcommand("show", "Show metrics of zelfs2.")->group("Subcommands");
        show->add_flag("-l,--live", live, "Show metrics continuously");
        add_number_option(show, "-p,--pid", pid, 1, INT32_MAX, "Show metrics of specified pid");
        add_number_option<uint64_t>(show, "-i,--interval", interval, 0, UINT64_MAX,
                                    "Interval in seconds to show metrics");
    }
};

void exit_quietly(int) { _exit(0); }

int run_stats(CommandLine& cl) {
    default_logger.level = ALOG_FATAL;
    block_all_signal();
    if (keltan::init(0x407, 0, keltan::KeltanOptions{}) != 0) return -1;
    sync_signal(SIGINT, exit_quietly);
    sync_signal(SIGTERM, exit_quietly);
    int result = -1;
    if (*cl.set) {
        result = ZelFileSystem::Admin::stats_set_command_handler(cl.pid, cl.filter);
    } else if (*cl.show) {
        result = ZelFileSystem::Admin::stats_show_command_handler(cl.live, cl.pid, cl.interval);
    } else {
        printf("%s", cl.stats->help().c_str());
    }
    keltan::fini();
    return result;
}

int dispatch(int argc, char** argv) {
    CommandLine cl;
    try {
        if (is_fstab_form(argc, argv)) {
            printf("Using 'fstab' style options.\n%s\n", fstab_command_line(argc, argv).c_str());
            // Before a fork copies the buffer into a daemon that drops it.
            fflush(stdout);
            if (!check_fstab_secret_values(argv[4])) return 1;  // as every failed mount
            auto args = parse_fstab(argc, argv);
            std::reverse(args.begin(), args.end());  // CLI11 takes the last element first
            scrub_secret_args(argc, argv);
            cl.app.parse(args);
        } else {
            // The secrets are blanked in place, so CLI11 parses a copy.
            const std::vector<std::string> words(argv, argv + argc);
            std::vector<const char*> copy;
            for (const auto& word : words) copy.push_back(word.c_str());
            scrub_secret_args(argc, argv);
            cl.app.parse(argc, copy.data());
        }
    } catch (const CLI::ParseError& e) {
        return cl.app.exit(e);
    }
    if (cl.version) {
        printf("Version ID: %s \nCommit  ID: %s \nBuild Time: %s \n", kZelfsVersion, kZelfsCommitId, kZelfsBuildTime);
        return 0;
    }
    if (!*cl.mount && !*cl.stats) {
        printf("%s", cl.app.help().c_str());
        return -1;
    }
    if (*cl.stats) return run_stats(cl);
    if (cl.mount_help) {
        do_show_mount_help();
        return 0;
    }
    return run_mount(cl.conf, cl.mountpoint, cl.mount->remaining(), argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
    // Keys come in the arguments, the environment, a flag file or from a
    // credential command: neither a core file nor another process of the
    // same user may read them out of this one's memory.
    prctl(PR_SET_DUMPABLE, 0);
    return dispatch(argc, argv) & 0xff;
}
