#pragma once
// The zel service emulator (tools/zelsim) as a child process for C++ tests:
// started on kernel-picked loopback ports with a request log and, when asked,
// certificates for HTTPS tunnels in a temporary directory of its own; its
// control endpoint switches faults; stopped and cleaned up on destruction.
// Plain POSIX and RapidJSON only, so benchmarks and non-keltan threads can
// use it too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelfs::testing {

// One JSON object field by field, for fault rules: add_fault(FaultRule("error").text("code", "X")).
class FaultRule {
public:
    explicit FaultRule(std::string_view kind) { text("kind", kind); }
    FaultRule& text(std::string_view name, std::string_view value) { return raw(name, quote(value)); }
    FaultRule& number(std::string_view name, int64_t value) { return raw(name, std::to_string(value)); }
    // `json` is a JSON value as it stands: an object, a list, true...
    FaultRule& raw(std::string_view name, std::string_view json) {
        fields_ += (fields_.empty() ? "" : ",") + quote(name) + ":" + std::string(json);
        return *this;
    }
    FaultRule& method(std::string_view m) { return text("method", m); }
    FaultRule& key_prefix(std::string_view p) { return text("key_prefix", p); }
    FaultRule& count(int64_t n) { return number("count", n); }
    std::string json() const { return "{" + fields_ + "}"; }

    // A JSON string of `value`, which tests keep to printable text.
    static std::string quote(std::string_view value) {
        std::string out = "\"";
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

private:
    std::string fields_;
};

// One line of the request log.
struct LoggedRequest {
    std::string method, target, host, peer, request_id, body_md5;
    int status = 0;
    int64_t body_length = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name (exact case), or null.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return &v;
        }
        return nullptr;
    }
    // The peer's address without its port.
    std::string peer_address() const { return peer.substr(0, peer.rfind(':')); }
};

class Zelsim {
public:
    // `args` are zelsim's own options (keys, buckets, region...); ports, the
    // request log and, with `tls`, the certificate directory are added here.
    explicit Zelsim(std::vector<std::string> args, bool tls = false) {
        char tmpl[] = "/tmp/zelsim_test.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::vector<std::string> argv = {python(), std::string(ZEL_SOURCE_DIR) + "/tools/zelsim",
                                         "--request-log", log_path()};
        if (tls) argv.insert(argv.end(), {"--tls-dir", dir_ + "/tls"});
        argv.insert(argv.end(), args.begin(), args.end());
        spawn(argv);
    }
    ~Zelsim() {
        stop();
        if (!dir_.empty()) {
            nftw(
                dir_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    Zelsim(const Zelsim&) = delete;
    Zelsim& operator=(const Zelsim&) = delete;

    bool started() const { return port_ != 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    uint16_t control_port() const { return control_port_; }
    uint16_t imds_port() const { return imds_port_; }
    // The proxy URL that reaches every bucket under the emulator's domain.
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The CA of the HTTPS tunnels (with `tls`), for SSL_CERT_FILE.
    std::string ca_file() const { return dir_ + "/tls/ca.pem"; }
    const std::string& dir() const { return dir_; }
    std::string log_path() const { return dir_ + "/requests.jsonl"; }

    // Ends the emulator now (SIGTERM, then SIGKILL when it lingers).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; i++) ::usleep(10'000);
            if (::kill(pid_, 0) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (stdout_fd_ >= 0) ::close(stdout_fd_), stdout_fd_ = -1;
    }

    // Control endpoint calls; each returns the HTTP status (0 when unreachable).
    int add_fault(const FaultRule& rule) { return control("POST", "/faults", rule.json()); }
    int clear_faults() { return control("DELETE", "/faults", ""); }
    int rotate_credentials() { return control("POST", "/credentials/rotate", ""); }

    // Every request logged so far, in order.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            rapidjson::Document doc;
            if (doc.Parse(line.c_str()).HasParseError() || !doc.IsObject()) continue;
            LoggedRequest r;
            r.method = text(doc, "method");
            r.target = text(doc, "target");
            r.host = text(doc, "host");
            r.peer = text(doc, "peer");
            r.request_id = text(doc, "request_id");
            r.body_md5 = text(doc, "body_md5");
            if (doc.HasMember("body_length") && doc["body_length"].IsInt64()) r.body_length = doc["body_length"].GetInt64();
            if (doc.HasMember("status") && doc["status"].IsInt()) r.status = doc["status"].GetInt();
            if (doc.HasMember("headers") && doc["headers"].IsArray()) {
                for (const auto& h : doc["headers"].GetArray()) {
                    if (h.IsArray() && h.Size() == 2 && h[0].IsString() && h[1].IsString()) {
                        r.headers.emplace_back(h[0].GetString(), h[1].GetString());
                    }
                }
            }
            out.push_back(std::move(r));
        }
        return out;
    }
    // The whole log as text, to look for what must never reach it.
    std::string log_text() const {
        std::ifstream in(log_path());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    // The system's interpreter when there is one: version-manager shims in
    // PATH can take a second to start it.
    static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

    static std::string text(const rapidjson::Document& doc, const char* name) {
        return doc.HasMember(name) && doc[name].IsString() ? doc[name].GetString() : "";
    }

    // The emulator is killed when the thread that started it ends, so a test
    // process that dies, even by SIGKILL, leaves no emulator behind. Start it
    // from the thread that outlives it (the test's own).
    void spawn(std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err_path = dir_ + "/stderr.txt";
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec: the test may have threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            const int in = ::open("/dev/null", O_RDONLY);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_fd_ = out[0];
        if (pid_ > 0) read_ready_line();
    }

    // "zelsim ready port=P control_port=C imds_port=I", within 30 seconds.
    void read_ready_line() {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) return;
            char buf[256];
            ssize_t n = ::read(stdout_fd_, buf, sizeof(buf));
            if (n <= 0) return;
            line.append(buf, n);
        }
        if (!line.starts_with("zelsim ready ")) return;
        unsigned p = 0, c = 0, i = 0;
        if (std::sscanf(line.c_str(), "zelsim ready port=%u control_port=%u imds_port=%u", &p, &c, &i) != 3) return;
        port_ = p, control_port_ = c, imds_port_ = i;
    }

    // One blocking HTTP/1.0 exchange with the control endpoint.
    int control(const char* method, const char* path, const std::string& body) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(control_port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int status = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            std::string req = std::string(method) + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            std::string resp;
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) resp.append(buf, n);
            }
            std::sscanf(resp.c_str(), "HTTP/%*s %d", &status);
        }
        ::close(fd);
        return status;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    uint16_t port_ = 0, control_port_ = 0, imds_port_ = 0;
};

}  // namespace zelfs::testing
