#include "front/option_checks.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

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

}  // namespace

bool check_option_values() {
    if (!is_log_level(FLAGS_log_level)) {
        fprintf(stderr, "ERROR: log_level %s is no log level, use debug or info\n", FLAGS_log_level.c_str());
        return false;
    }
    if (!has_known_scheme(FLAGS_zel_endpoint)) {
        fprintf(stderr, "ERROR: zel_endpoint %s: the scheme must be http or https\n", FLAGS_zel_endpoint.c_str());
        return false;
    }
    if (!is_clean_prefix(FLAGS_zel_bucket_prefix)) {
        fprintf(stderr, "ERROR: zel_bucket_prefix %s must not start with \"/\" nor hold an empty, \".\" or \"..\" part\n",
                FLAGS_zel_bucket_prefix.c_str());
        return false;
    }
    return true;
}
