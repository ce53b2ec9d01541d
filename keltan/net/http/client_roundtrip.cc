#include <cerrno>
#include <cstdlib>

#include "keltan/common/alog.h"
#include "keltan/net/http/client_impl.h"
#include "keltan/net/http/client_support.h"
#include "keltan/net/socket.h"

namespace keltan::net::http {
namespace {

// A response gets a heap buffer of this size when its request leaves no
// more room than that after its header text.
constexpr uint16_t kResponseBufferSize = 8191;

int verb_number(const Message& m) {
    return static_cast<int>(m.verb());
}

// Once a stream body has been read, sending it again would send only what is
// left of it, a truncated body: a failed attempt is then not repeated.
ClientImpl::Roundtrip retry_unless_body_consumed(bool body_stream_consumed) {
    return body_stream_consumed ? ClientImpl::kFailed : ClientImpl::kRetryAfterPause;
}

}  // namespace

const char* ClientImpl::send_body(Operation* op) {
    Request& req = op->req;
    if (op->body_buffer.size != 0) {
        return req.write(op->body_buffer.data, op->body_buffer.size) < 0 ? "send body buffer failed, retry"
                                                                         : nullptr;
    }
    if (op->body_stream) {
        op->body_stream_consumed_ = true;
        return req.write_stream(op->body_stream, -1) < 0 ? "send body stream failed, retry" : nullptr;
    }
    if (op->body_writer) return op->body_writer(&req) < 0 ? "failed to call body writer, retry" : nullptr;
    return nullptr;
}

ClientImpl::Roundtrip ClientImpl::send_request(Operation* op, ISocketStream* stream, Timeout deadline) {
    Request& req = op->req;
    stream->timeout(time_left(deadline));
    const char* failure = req.send_header(stream) < 0 ? "send header failed, retry" : send_body(op);
    if (!failure && req.send() < 0) failure = "failed to ensure send";
    if (!failure) return kDone;
    const int e = errno;
    stream->close();
    // Ends the body writer while its connection still exists; on a closed
    // connection it sends nothing.
    if (req.state() >= Message::kHeadSent) req.send();
    req.set_state(Message::kInitial);
    delete stream;
    LOG_ERROR("", failure);
    errno = e;
    return retry_unless_body_consumed(op->body_stream_consumed_);
}

void ClientImpl::prepare_response(Operation* op, ISocketStream* stream) {
    HeadersBase& sent = op->req.headers;
    Response& resp = op->resp;
    // The response starts where the request's final CR LF was, in the free
    // space between the request's header text and its index.
    if (sent.free_space() > kResponseBufferSize) {
        resp.reset(sent.buf() + sent.size(), sent.free_space(), false);
    } else {
        resp.reset(static_cast<char*>(malloc(kResponseBufferSize)), kResponseBufferSize, true);
    }
    resp.set_stream(stream, true);
    resp.set_status_code(0);
    resp.set_verb(op->req.verb());
    // The head is now due: a connection that ends before it is a failure.
    resp.set_state(Message::kHeadSent);
}

ClientImpl::Roundtrip ClientImpl::do_roundtrip(Operation* op, Timeout deadline) {
    Request& req = op->req;
    op->status_code = -1;
    if (deadline.expired()) LOG_ERROR_RETURN(ETIMEDOUT, kFailed, "connection timedout");
    if (op->body_stream_consumed_) LOG_ERROR_RETURN(ESPIPE, kFailed, "body stream cannot be sent again");
    ISocketStream* stream = connect(op, deadline);
    if (!stream) {
        if (errno == ECONNREFUSED || errno == ENOENT) LOG_ERROR_RETURN(0, kRetryNow, "connection refused");
        LOG_ERROR_RETURN(0, kRetryAfterPause, "connection failed");
    }
    LOG_DEBUG("Sending request ", verb_number(req), " ", req.target());
    if (Roundtrip r = send_request(op, stream, deadline); r != kDone) return r;
    LOG_DEBUG("Request sent, wait for response ", verb_number(req), " ", req.target());

    prepare_response(op, stream);
    Response& resp = op->resp;
    if (resp.receive_header(time_left(deadline)) != 0) {
        req.set_state(Message::kInitial);
        resp.reset();
        LOG_ERROR("read response header failed");
        return retry_unless_body_consumed(op->body_stream_consumed_);
    }
    op->status_code = resp.status_code();
    LOG_DEBUG("Got response ", verb_number(req), " ", req.target(), " code=", op->status_code,
              " || content_length=", resp.headers.content_length());
    if (cookie_jar_) cookie_jar_->get_cookies_from_headers(req.headers.get_value("Host"), &resp);
    if (op->status_code < 300 || op->status_code > 399 || op->follow == 0) return kDone;
    return follow_redirect(op);
}

}  // namespace keltan::net::http
