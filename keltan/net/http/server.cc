#include "keltan/net/http/server.h"

#include <atomic>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/thread.h"

namespace keltan::net::http {
namespace {

// 64 KiB per message, of which a message can use 65,535 bytes.
constexpr uint16_t kMessageBufferSize = 65535;
constexpr uint64_t kStopPollInterval = 50'000;

}  // namespace

class HTTPServerImpl : public HTTPServer {
public:
    struct HandlerRecord {
        std::string pattern;
        HTTPHandler* handler = nullptr;
        bool ownership = false;
        HandlerDelegate delegate;

        int call(Request& request, Response& response, std::string_view matched) const {
            if (handler) return handler->handle_request(request, response, matched);
            if (delegate) return delegate(request, response, matched);
            return 0;
        }
    };

    explicit HTTPServerImpl(uint64_t request_head_timeout) : request_head_timeout_(request_head_timeout) {
        default_record_.delegate = HandlerDelegate(this, &not_found_handler);
    }
    ~HTTPServerImpl() override;

    int handle_connection(ISocketStream* stream) override;
    void add_handler(HandlerDelegate handler, std::string_view pattern) override;
    void add_handler(HTTPHandler* handler, bool ownership, std::string_view pattern) override;

    static int not_found_handler(void*, Request&, Response& response, std::string_view);

private:
    enum : int { kRunning = 1, kStopping = 2 };

    // One per connection being served, on its thread's stack.
    struct ConnectionNode {
        ConnectionNode* next;
        ConnectionNode* prev;
        ISocketStream* stream;
    };

    int serve(Request& request, Response& response, ISocketStream* stream);
    int dispatch(Request& request, Response& response) const;
    void link(ConnectionNode* node);
    void unlink(ConnectionNode* node);

    std::atomic<int> state_{kRunning};
    HandlerRecord default_record_;
    std::atomic<uint64_t> connections_{0};
    ConnectionNode* live_ = nullptr;
    spinlock live_lock_;
    std::vector<HandlerRecord> records_;
    uint64_t request_head_timeout_;
};

HTTPServerImpl::~HTTPServerImpl() {
    state_ = kStopping;
    live_lock_.lock();
    if (live_) {
        ConnectionNode* node = live_;
        do {
            // Blocked reads and writes of the connection fail, so its thread leaves.
            node->stream->shutdown(ShutdownHow::ReadWrite);
            node = node->next;
        } while (node != live_);
    }
    live_lock_.unlock();
    while (connections_.load() != 0) thread_usleep(Timeout(kStopPollInterval));
    for (const HandlerRecord& record : records_) {
        if (record.ownership) delete record.handler;
    }
    if (default_record_.ownership) delete default_record_.handler;
}

void HTTPServerImpl::add_handler(HandlerDelegate handler, std::string_view pattern) {
    LOG_DEBUG("add handler, pattern=`", pattern);
    if (pattern.empty()) {
        default_record_ = {{}, nullptr, false, handler};
    } else {
        records_.push_back({std::string(pattern), nullptr, false, handler});
    }
}

void HTTPServerImpl::add_handler(HTTPHandler* handler, bool ownership, std::string_view pattern) {
    LOG_DEBUG("add handler, pattern=`", pattern);
    if (pattern.empty()) {
        // The object takes precedence over the delegate, which stays.
        default_record_.handler = handler;
        default_record_.ownership = ownership;
    } else {
        records_.push_back({std::string(pattern), handler, ownership, {}});
    }
}

int HTTPServerImpl::not_found_handler(void*, Request&, Response& response, std::string_view) {
    response.set_result(404);
    response.headers.insert("Content-Length", "0");
    return 0;
}

int HTTPServerImpl::handle_connection(ISocketStream* stream) {
    ConnectionNode node{nullptr, nullptr, stream};
    connections_.fetch_add(1);
    link(&node);
    int ret;
    {
        char request_buf[kMessageBufferSize];
        char response_buf[kMessageBufferSize];
        Request request(request_buf, kMessageBufferSize);
        Response response(response_buf, kMessageBufferSize);
        ret = serve(request, response, stream);
    }
    unlink(&node);
    connections_.fetch_sub(1);
    return ret;
}

int HTTPServerImpl::serve(Request& request, Response& response, ISocketStream* stream) {
    while (state_.load(std::memory_order_relaxed) == kRunning) {
        // A pipelined next request that arrived early is dropped here.
        request.reset();
        request.set_stream(stream, false);
        int r = request.receive_header(request_head_timeout_);
        if (r < 0) LOG_ERROR_RETURN(0, -1, "read request header failed");
        if (r == 1) {
            LOG_DEBUG("exit");
            return -1;
        }
        LOG_DEBUG("Request Accepted", NamedValue("req.verb()", request.verb()),
                  NamedValue("req.target()", request.target()));

        response.reset();
        response.set_stream(stream, false);
        response.set_keep_alive(!request.close_after());
        if (dispatch(request, response) < 0) {
            LOG_ERROR_RETURN(0, -1, "handler error ", NamedValue("req.verb()", request.verb()),
                             NamedValue("req.target()", request.target()));
        }
        if (response.send() < 0) LOG_ERROR_RETURN(0, -1, "failed to send");
        if (!response.keep_alive() || request.skip_remain() < 0) return 0;
        // The other connections answer first: by the time this one reads
        // again, its peer's next request has most likely arrived, which
        // saves a read that finds nothing and the wait that follows it.
        thread_yield();
    }
    return 0;
}

int HTTPServerImpl::dispatch(Request& request, Response& response) const {
    std::string_view target = request.target();
    for (const HandlerRecord& record : records_) {
        if (target.starts_with(record.pattern)) {
            LOG_DEBUG("found handler, pattern ", record.pattern);
            return record.call(request, response, record.pattern);
        }
    }
    LOG_DEBUG("use default handler");
    return default_record_.call(request, response, {});
}

void HTTPServerImpl::link(ConnectionNode* node) {
    live_lock_.lock();
    if (live_) {
        node->next = live_;
        node->prev = live_->prev;
        live_->prev->next = node;
        live_->prev = node;
    } else {
        node->next = node->prev = node;
        live_ = node;
    }
    live_lock_.unlock();
}

void HTTPServerImpl::unlink(ConnectionNode* node) {
    live_lock_.lock();
    if (node->next == node) {
        live_ = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (live_ == node) live_ = node->next;
    }
    live_lock_.unlock();
}

HTTPServer* new_http_server(uint64_t request_head_timeout) {
    return new HTTPServerImpl(request_head_timeout);
}

}  // namespace keltan::net::http
