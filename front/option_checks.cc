#include "front/option_checks.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "front/fs_options_init.h"
#include "front/mount_state.h"
#include "front/store_option_checks.h"
#include "keltan/common/alog_output_file.h"
#include "metrics/http_server.h"
#include "options/option_input.h"
#include "options/zelfs_flags.h"
#include "src/common/utils.h"

namespace {

// The runtime's levels. Only "debug" changes what is logged; the other names
// are taken and log at INFO.
constexpr std::string_view kLogLevelNames[] = {"debug", "info", "warn", "error", "fatal", "temp", "audit"};

bool is_log_level(std::string_view word) {
    return std::find(std::begin(kLogLevelNames), std::end(kLogLevelNames), word) != std::end(kLogLevelNames);
}

// No scheme (the client then speaks HTTPS), or one the client speaks.
bool has_known_scheme(std::string_view endpoint) {
    const size_t end = endpoint.find("://");
    if (end == std::string_view::npos) return true;
    const std::string_view scheme = endpoint.substr(0, end);
    return scheme == "http" || scheme == "https";
}

// A key prefix that names one place: no leading "/", and no empty, "." or
// ".." part that the service would take literally.
bool is_clean_prefix(std::string_view prefix) {
    if (prefix.empty()) return true;
    for (auto part : split_string(prefix, "/")) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

bool is_listen_address(const std::string& ip) {
    keltan::net::IPAddr unused;
    return ZelFileSystem::Admin::parse_listen_address(ip, &unused);
}

// A memory cache larger than the machine could never be filled; its count
// of chunks would not fit the read path's counter either.
bool fits_in_memory(const std::string& cache_size) {
    const int64_t memory = get_sys_total_memory();
    const uint64_t bytes = parse_bytes_string(cache_size).value_or(0);
    if (memory <= 0 || bytes <= static_cast<uint64_t>(memory)) return true;
    return refuse_option_value("memory_data_cache_size", cache_size,
                               ": more than this machine's memory, " + std::to_string(memory) + " bytes");
}

}  // namespace

bool check_option_values() {
    if (!is_log_level(FLAGS_log_level))
        return refuse_option_value("log_level", FLAGS_log_level, " is no log level, use debug or info");
    if (!has_known_scheme(FLAGS_zel_endpoint))
        return refuse_option_value("zel_endpoint", FLAGS_zel_endpoint, ": the scheme must be http or https");
    if (!is_clean_prefix(FLAGS_zel_bucket_prefix))
        return refuse_option_value("zel_bucket_prefix", FLAGS_zel_bucket_prefix,
                                   " must not start with \"/\" nor hold an empty, \".\" or \"..\" part");
    if (!check_store_options()) return false;
    if (!is_listen_address(FLAGS_metrics_ip))
        return refuse_option_value("metrics_ip", FLAGS_metrics_ip, ": must be an IPv4 or IPv6 address");
    return fits_in_memory(FLAGS_memory_data_cache_size);
}

void note_raised_log_file_size() {
    constexpr uint64_t kLeast = LogOutputFile::kMinSizeLimit;
    if (g_log_to_syslog || g_log_to_stdout || FLAGS_log_file_max_size >= kLeast) return;
    fprintf(stderr, "WARNING: log_file_max_size %llu is below 1 MiB: the log file is rotated at %llu bytes\n",
            static_cast<unsigned long long>(FLAGS_log_file_max_size),
            static_cast<unsigned long long>(kLeast));
}
