#include "front/store_option_checks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "front/option_given.h"
#include "front/zel_credentials.h"
#include "options/option_input.h"
#include "options/zelfs_flags.h"
#include "src/common/utils.h"
#include "store/hdfs_endpoint.h"
#include "store/zel_http_call.h"

namespace {

// A line end or another control character would end or add a header line
// of the requests, or steer the terminal that shows the log.
bool free_of_control_chars(const std::string& name, const std::string& value) {
    return std::none_of(value.begin(), value.end(), is_control_char) ||
           refuse_option_value(name, value, ": holds a control character");
}

// The port of the endpoint's host, when it names one, must be one a
// connection can go to; a number past 65535 would wrap around.
bool has_usable_port(const std::string& endpoint) {
    std::string_view host = endpoint;
    if (const size_t scheme = host.find("://"); scheme != std::string_view::npos)
        host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // An IPv6 address in brackets holds colons of its own.
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return true;
    const std::string_view port = host.substr(colon + 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    const bool usable = !port.empty() && error == std::errc() && end == port.data() + port.size() &&
                        number >= 1 && number <= 65535;
    return usable ||
           refuse_option_value("zel_endpoint", endpoint, ": the port must be a number from 1 to 65535");
}

// The bucket becomes the first label of the host name of every request: only
// what a host name may hold, in lower case, since host names ignore case, and
// no longer than a label of a host name may be.
bool is_bucket_name(const std::string& bucket) {
    constexpr size_t kMaxLabelLength = 63;
    if (bucket.size() > kMaxLabelLength) {
        fprintf(stderr, "ERROR: zel_bucket of %zu bytes: too long, a bucket name holds at most %zu\n",
                bucket.size(), kMaxLabelLength);
        return false;
    }
    const bool fits = std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    return fits ||
           refuse_option_value("zel_bucket", bucket,
                               ": a bucket name holds only lower-case letters, digits, \"-\" and \".\"");
}

// Every key under the prefix is the prefix, "/" and a name of at least one
// byte; a prefix that leaves no room for one can never show a file.
bool prefix_fits_a_key(const std::string& prefix) {
    using keltan::objstore_from_keltan::kMaxKeyLength;
    if (prefix.size() + 2 <= kMaxKeyLength) return true;
    fprintf(stderr,
            "ERROR: zel_bucket_prefix of %zu bytes: too long, at most %zu: a key, the prefix, \"/\" and a "
            "name, holds "
            "at most %zu bytes\n",
            prefix.size(), kMaxKeyLength - 2, kMaxKeyLength);
    return false;
}

}  // namespace

bool check_store_options() {
    const auto& env_proxy = environment_secrets().proxy;
    const bool proxy_from_env = !option_given("http_proxy") && env_proxy;
    if (!free_of_control_chars("zel_endpoint", FLAGS_zel_endpoint) || !has_usable_port(FLAGS_zel_endpoint) ||
        !free_of_control_chars("zel_bucket", FLAGS_zel_bucket) || !is_bucket_name(FLAGS_zel_bucket) ||
        !free_of_control_chars("zel_bucket_prefix", FLAGS_zel_bucket_prefix) ||
        !free_of_control_chars("http_proxy", proxy_from_env ? *env_proxy : FLAGS_http_proxy))
        return false;
    return ZelFileSystem::is_hdfs_endpoint(FLAGS_zel_endpoint) || prefix_fits_a_key(FLAGS_zel_bucket_prefix);
}
