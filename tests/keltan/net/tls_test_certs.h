/*
 * Runs openssl commands that write PEM files into a temporary directory, then loads their text
 * into one TestCerts object that test_certs() shares by const reference. The order in make_certs
 * matters: the CA's certificate and key must exist before signed_by_ca uses them, and localhost's
 * key before it is encrypted. Certificates are kept as paths for command-line peers and as text
 * for contexts.
 */
#pragma once
// Certificates made once per test process with the openssl command line: a
// test CA, server certificates it signs, and a self-signed one nobody trusts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/outside_program.h"

namespace keltan::net::testing {

struct CertPair {
    std::string cert_file, key_file;
    std::string cert, key;
};

struct TestCerts {
    TempDir dir;
    std::string ca_file, ca;
    CertPair localhost;         // signed by the CA for localhost and 127.0.0.1
    CertPair other;             // signed by the CA for other.example only
    CertPair untrusted;         // self-signed for localhost and 127.0.0.1
    std::string encrypted_key;  // localhost's key under kPassPhrase
    static constexpr const char* kPassPhrase = "correct horse";
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns void because the ASSERT macros need that.
inline void run_openssl(const std::string& args) {
    ASSERT_TRUE(zelfs::testing::program_installed("openssl"));
    // The shell splits this line, so a value with a space must come quoted, as the pass phrase
    // does in make_certs.
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

namespace detail {

// With -nodes the keys are written unencrypted and load without a pass phrase; the encrypted copy
// is made separately.
inline constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";

inline void self_signed(const TestCerts& c, const std::string& name, const std::string& subject,
                        const std::string& extensions) {
    run_openssl("req -x509 " + std::string(kNewKey) + " -subj " + subject + " " + extensions + " -keyout " +
                (c.dir / name) + ".key -out " + (c.dir / name) + ".crt");
}

// Needs two runs: the first makes a key and a request, the second signs the request with the CA's
// key.
inline void signed_by_ca(const TestCerts& c, const std::string& name, const std::string& san) {
    std::string base = c.dir / name;
    run_openssl("req " + std::string(kNewKey) + " -subj /CN=" + name + " -keyout " + base + ".key -out " +
                base + ".csr");
    // The names go in through an extension file, since x509 does not by default copy extensions
    // from a request.
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    run_openssl("x509 -req -in " + base + ".csr -CA " + c.ca_file + " -CAkey " + (c.dir / "ca.key") +
                " -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".crt");
}

inline CertPair pair_of(const TestCerts& c, const std::string& name) {
    CertPair p{c.dir / (name + ".crt"), c.dir / (name + ".key"), "", ""};
    p.cert = read_text(p.cert_file);
    p.key = read_text(p.key_file);
    return p;
}

inline TestCerts* make_certs() {
    auto* c = new TestCerts;
    c->ca_file = c->dir / "ca.crt";
    self_signed(*c, "ca", "/CN=keltan-test-ca",
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    signed_by_ca(*c, "localhost", "DNS:localhost,IP:127.0.0.1");
    signed_by_ca(*c, "other", "DNS:other.example");
    self_signed(*c, "untrusted", "/CN=localhost", "-addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    run_openssl("pkey -in " + (c->dir / "localhost.key") +
                " -aes256 -passout 'pass:" + TestCerts::kPassPhrase + "' -out " + (c->dir / "encrypted.key"));
    c->ca = read_text(c->ca_file);
    c->localhost = pair_of(*c, "localhost");
    c->other = pair_of(*c, "other");
    c->untrusted = pair_of(*c, "untrusted");
    c->encrypted_key = read_text(c->dir / "encrypted.key");
    return c;
}

}  // namespace detail

// Made on first use and removed when the process ends.
inline const TestCerts& test_certs() {
    // A static in an inline function is one object for all source files, and its initialization
    // runs once even if threads race.
    static std::unique_ptr<TestCerts> certs(detail::make_certs());
    return *certs;
}

}  // namespace keltan::net::testing
