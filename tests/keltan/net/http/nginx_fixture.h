#pragma once
// An nginx serving a fresh directory on loopback, started as a child process
// with a configuration written for it, and stopped when the object goes.
// Plain POSIX and the temp-dir helper only, so benchmarks can use it too.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/keltan/net/child_process.h"

namespace keltan::net::http::testing {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

class Nginx {
public:
    // The TLS listener's certificate and key; both empty for none.
    struct Tls {
        std::string cert_file, key_file;
    };

    // Serves root() on port(): files as they are, with each response naming
    // its connection's number in "X-Connection"; files under /chunked/ come
    // with chunked coding; /redirect/?to=URL answers 302 to URL. With `tls`,
    // also on tls_port().
    explicit Nginx(const Tls& tls = {}) {
        port_ = net::testing::free_loopback_port();
        if (!tls.cert_file.empty()) tls_port_ = net::testing::free_loopback_port();
        ::mkdir(root().c_str(), 0755);
        ::mkdir((root() + "/chunked").c_str(), 0755);
        write_config(tls);
        start();
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // False when nginx did not come up; error_log() may say why.
    bool started() const { return started_; }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    std::string root() const { return dir_ / "root"; }
    std::string error_log() const { return dir_ / "error.log"; }

    // Writes a file of `size` bytes (a pattern that differs from byte to
    // byte) under the root and returns its content.
    std::string put_file(const std::string& name, size_t size) const {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        std::ofstream(root() + "/" + name, std::ios::binary) << content;
        return content;
    }

private:
    void write_config(const Tls& tls) const {
        std::string tls_lines;
        if (tls_port_) {
            tls_lines = "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " +
                        tls.cert_file + ";\n    ssl_certificate_key " + tls.key_file + ";\n";
        }
        std::string temp = dir_.path();
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << temp << "/nginx.pid;\n"
            << "error_log " << error_log() << " error;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
            << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
            << "  scgi_temp_path " << temp << "/scgi;\n"
            << "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << tls_lines << "    root " << root() << ";\n"
            << "    add_header X-Connection $connection always;\n"
            << "    location /redirect/ { return 302 $arg_to; }\n"
            // Rewriting the body leaves nginx without a length to announce.
            << "    location /chunked/ { sub_filter_types *; sub_filter_once off; sub_filter 'zz' 'ZZ'; }\n"
            << "  }\n}\n";
    }

    void start() {
        nginx_ = std::make_unique<net::testing::ChildProcess>(std::vector<std::string>{
            kNginxBinary, "-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e", error_log()});
        // Until it listens, or has ended (a configuration it refuses, say).
        while (nginx_->running()) {
            if (net::testing::loopback_accepts(port_) &&
                (!tls_port_ || net::testing::loopback_accepts(tls_port_))) {
                started_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TempDir dir_;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
    std::unique_ptr<net::testing::ChildProcess> nginx_;
    bool started_ = false;
};

}  // namespace keltan::net::http::testing
