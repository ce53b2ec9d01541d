/*
 * Checks which certificate file SSLProbe::setup_ssl_env leaves in SSL_CERT_FILE: a value that
 * leads to a regular file, directly or through a link, stays, and a directory, missing path or
 * dangling link gives way to a system bundle. The bundle expected is looked up on the running
 * machine, so the test holds with or without one.
 */
#include "front/ssl_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/front/run_zelfs.h"

namespace {

// The first system bundle the probe looks for, when this machine has one.
std::string first_system_bundle() {
    struct stat st;
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem",
                             "/var/lib/ca-certificates/ca-bundle.pem"})
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return path;
    return "";
}

}  // namespace

TEST(SSLProbe, KeepsAUsableBundleAndReplacesOthers) {
    TempDir dir;
    const std::string bundle = dir.sub("ca.pem"), link = dir.sub("link.pem"), dangling = dir.sub("dangling.pem");
    std::ofstream(bundle) << "x";
    symlink(bundle.c_str(), link.c_str());
    symlink(dir.sub("none").c_str(), dangling.c_str());
    const std::string system = first_system_bundle();
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {bundle, bundle},
        {link, link},
        {dir.path(), system},
        {dir.sub("missing"), system},
        {dangling, system},
    };
    for (const auto& c : cases) {
        setenv("SSL_CERT_FILE", c.value.c_str(), 1);
        const bool found = SSLProbe::setup_ssl_env();
        // An empty want means the machine has no bundle to fall back on: the call returns false
        // and the unusable value stays as it was.
        if (c.want.empty()) {
            EXPECT_FALSE(found);
            EXPECT_EQ(getenv("SSL_CERT_FILE"), c.value);
        } else {
            EXPECT_TRUE(found);
            EXPECT_EQ(getenv("SSL_CERT_FILE"), c.want) << c.value;
        }
    }
    // With the variable unset, the result depends on the system bundle alone.
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(SSLProbe::setup_ssl_env(), !system.empty());
    unsetenv("SSL_CERT_FILE");
}
