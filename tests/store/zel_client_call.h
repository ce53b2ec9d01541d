#pragma once
// Sends one request through a real client to the emulator the way the
// request builders do: URL, headers, custom headers, signature, exchange.

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/zel_client_impl.h"
#include "store/zel_http_call.h"
#include "store/zel_request.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/store/zelsim_suite.h"
#include "tests/support/zelsim_client_options.h"

namespace keltan::objstore_from_keltan::testing {

using KV = std::pair<std::string_view, std::string_view>;

struct CallResult {
    int result = 0;
    int error = 0;  // errno after a failure
    int status = 0;
};

struct Call {
    keltan::net::http::Verb verb = keltan::net::http::Verb::GET;
    std::string key = {};
    std::vector<KV> query = {};
    std::vector<KV> headers = {};
    std::string body = {};
};

class ClientSuite : public ZelsimSuite {
public:
    static void SetUpTestSuite() { start(true); }

protected:
    void release_runtime_objects() override { client.reset(); }

    // Options of a plain-HTTP client of the emulator's bucket through its proxy.
    static ClientOptions plain_options() {
        ClientOptions o;
        zelfs::testing::aim_at_zelsim(o, *zelsim, std::string(kBucket));
        return o;
    }

    void make_client(const ClientOptions& o, CredentialParameters credentials = key_pair()) {
        client = std::make_unique<ZelClientImpl>(o, new_basic_zel_authenticator(std::move(credentials)));
    }

    // One simple upload of the whole of data.
    ssize_t put(std::string_view key, std::string data, ObjectUploadOptions options = {}) {
        iovec iov{data.data(), data.size()};
        return client->put_object(key, &iov, 1, options);
    }

    // One exchange; `inspect` sees the operation after it.
    CallResult call(const Call& c, const std::function<void(keltan::net::http::Client::Operation&)>& inspect = {}) {
        ZelRequest req(client.get(), c.verb, c.key, c.query);
        auto& op = req.op();
        for (auto [n, v] : c.headers) op.req.headers.insert(n, v);
        if (!c.body.empty() || c.verb == keltan::net::http::Verb::PUT || c.verb == keltan::net::http::Verb::POST) {
            op.req.headers.insert("Content-Length", std::to_string(c.body.size()));
            op.body_buffer = {c.body.data(), c.body.size()};
        }
        CallResult r;
        errno = 0;
        r.result = req.send();
        r.error = r.result < 0 ? errno : 0;
        r.status = op.status_code;
        if (inspect) inspect(op);
        return r;
    }

    // The requests the emulator logged for this key's target, in order.
    static std::vector<zelfs::testing::LoggedRequest> logged_for(std::string_view escaped_key) {
        std::vector<zelfs::testing::LoggedRequest> out;
        const std::string path = "/" + std::string(escaped_key);
        for (auto& r : zelsim->requests()) {
            std::string_view target = r.target;
            if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
                const size_t slash = target.find('/', scheme + 3);
                target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
            }
            if (target == path || target.starts_with(path + "?")) out.push_back(std::move(r));
        }
        return out;
    }

    std::unique_ptr<ZelClientImpl> client;
};

// Captures every log line (the runtime's and the program's) at DEBUG for its scope.
class LogCapture {
public:
    LogCapture() : first_(shared_output().lines().size()), scoped_(::default_logger, &shared_output(), ALOG_DEBUG) {}
    std::vector<CaptureLogOutput::Line> lines() {
        std::vector<CaptureLogOutput::Line> all = shared_output().lines();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first_));
        return all;
    }
    // Lines of `level` that contain `text`.
    size_t count(int level, std::string_view text) {
        size_t n = 0;
        for (const auto& l : lines()) n += l.level == level && l.text.find(text) != std::string::npos;
        return n;
    }
    std::string all() {
        std::string out;
        for (const auto& l : lines()) out += l.text;
        return out;
    }

private:
    // One output for the whole process, never destroyed: a background thread
    // (the metrics collector starting up, say) that picked up the logger while
    // a capture was in force may still write to it after the capture ends.
    static CaptureLogOutput& shared_output() {
        static auto* output = new CaptureLogOutput;
        return *output;
    }

    size_t first_;
    ScopedLogger scoped_;
};

}  // namespace keltan::objstore_from_keltan::testing
