// Clients and servers whose every stream is a TLS stream.

#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/net/forward_socket.h"
#include "keltan/net/tls.h"

namespace keltan::net {

namespace {

// The TLS stream over a fresh connection, or null with the connection's own
// error when there is none.
ISocketStream* tls_over(TLSContext* ctx, ISocketStream* conn, SecurityRole role) {
    return conn ? new_tls_stream(ctx, conn, role, true) : nullptr;
}

class TLSSocketClient : public ForwardSocketClient {
public:
    TLSSocketClient(TLSContext* ctx, ISocketClient* base, bool ownership)
        : ForwardSocketClient(base, ownership), ctx_(ctx) {}

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local) override {
        return tls_over(ctx_, underlay_->connect(remote, local), SecurityRole::Client);
    }
    ISocketStream* connect(const char* path, size_t count) override {
        return tls_over(ctx_, underlay_->connect(path, count), SecurityRole::Client);
    }

private:
    TLSContext* const ctx_;
};

class TLSSocketServer : public ForwardSocketServer {
public:
    TLSSocketServer(TLSContext* ctx, ISocketServer* base, bool ownership)
        : ForwardSocketServer(base, ownership), ctx_(ctx) {}

    ISocketStream* accept(EndPoint* remote) override {
        return tls_over(ctx_, underlay_->accept(remote), SecurityRole::Server);
    }
    int set_handler(Handler handler) override {
        handler_ = handler;
        return underlay_->set_handler(Handler::make<&TLSSocketServer::serve>(this));
    }

private:
    // Runs on each accepted connection's own thread; the wrapped server keeps
    // the accepted stream and deletes it after this returns.
    int serve(ISocketStream* conn) {
        ISocketStream* tls = new_tls_stream(ctx_, conn, SecurityRole::Server, false);
        if (!tls) return -1;
        int r = handler_ ? handler_(tls) : 0;
        delete tls;
        return r;
    }

    TLSContext* const ctx_;
    Handler handler_;
};

template <typename Wrapper, typename Base>
Base* new_tls_wrapper(TLSContext* ctx, Base* base, bool ownership) {
    if (!ctx || !base)
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", NamedValue("ctx", ctx),
                         NamedValue("base", base));
    return new Wrapper(ctx, base, ownership);
}

}  // namespace

ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership) {
    return new_tls_wrapper<TLSSocketClient>(ctx, base, ownership);
}

ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership) {
    return new_tls_wrapper<TLSSocketServer>(ctx, base, ownership);
}

}  // namespace keltan::net
