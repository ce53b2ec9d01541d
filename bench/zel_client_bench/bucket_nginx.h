#pragma once
// An nginx on loopback that answers as the bucket "bench" of the endpoint
// "zel.bench" would: a request for the bucket's host and an object's key,
// whether sent to it as a proxy (absolute request line) or directly, gets the
// file of that key, ranges and HEAD included. Files go out with sendfile, and
// a client of many connections can have them served by several nginx
// processes on the one port, so that the server's one core does not cap it.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/keltan/net/child_process.h"

inline constexpr const char* kBenchEndpoint = "zel.bench";
inline constexpr const char* kBenchBucket = "bench";

class BucketNginx {
public:
    explicit BucketNginx(int processes = 1) {
        port_ = keltan::net::testing::free_loopback_port();
        ::mkdir(objects().c_str(), 0755);
        const std::string temp = dir_.path();
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "error_log " << (dir_ / "error.log") << " error;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
            << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
            << "  scgi_temp_path " << temp << "/scgi;\n"
            << "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << " reuseport;\n"
            << "    server_name " << kBenchBucket << "." << kBenchEndpoint << ";\n"
            << "    location / { root " << objects() << "; }\n"
            << "  }\n}\n";
        // Each process its own pid file; the kernel spreads the connections.
        for (int i = 0; i < processes; i++) {
            const std::string pid = "pid " + temp + "/nginx" + std::to_string(i) + ".pid;";
            nginx_.push_back(std::make_unique<keltan::net::testing::ChildProcess>(std::vector<std::string>{
                "/usr/sbin/nginx", "-p", temp, "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log", "-g", pid}));
        }
        // Generous, only so that a broken nginx cannot hang the run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nginx_.front()->running() && std::chrono::steady_clock::now() < deadline) {
            if (keltan::net::testing::loopback_accepts(port_)) {
                started_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool started() const { return started_; }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The object `key` of `size` bytes.
    void put_object(const std::string& key, size_t size) const {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        std::ofstream(path_of(key), std::ios::binary) << content;
    }
    // The file nginx serves as the object `key`.
    std::string path_of(const std::string& key) const { return objects() + "/" + key; }

private:
    std::string objects() const { return dir_ / "objects"; }

    TempDir dir_;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<keltan::net::testing::ChildProcess>> nginx_;
    bool started_ = false;
};
