/*
 * Keeps an SSL_CERT_FILE that names a regular file, and otherwise sets it to the first listed path
 * that does. It may call setenv, so it belongs before other threads use the environment.
 */
#include "front/ssl_probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& candidates() {
    static const std::vector<std::string> paths{
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
        "/etc/ssl/cert.pem",                  "/var/lib/ca-certificates/ca-bundle.pem"};
    return paths;
}

bool is_regular_file(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool SSLProbe::setup_ssl_env() {
    const char* current = getenv("SSL_CERT_FILE");
    if (current && is_regular_file(current)) return true;
    for (const auto& path : candidates()) {
        // The 1 overwrites a value that names no regular file; with 0 setenv would keep it and
        // still report success.
        if (is_regular_file(path.c_str())) return setenv("SSL_CERT_FILE", path.c_str(), 1) == 0;
    }
    return false;
}
