#include "keltan/net/http/dialer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "keltan/common/alog.h"
#include "keltan/net/resolver.h"
#include "keltan/net/socket.h"
#include "keltan/net/socket_pool.h"
#include "keltan/net/tls.h"
#include "keltan/thread/fini_hook.h"
#include "keltan/thread/mutex.h"

namespace keltan::net::http {
namespace {

// Names stay cached for an hour; a lookup itself has no time limit.
constexpr uint64_t kNameCacheTtlUs = 3'600'000'000ull;

thread_local PooledDialer this_thread_dialer;

// Keeps idle connections of `client` for reuse, without idle expiry: they go
// when their peer closes them.
ISocketClient* keep_alive_pool(ISocketClient* client) {
    return new_tcp_socket_pool(client, -1, true);
}

// Names the server a TLS stream expects; a name of usual length is made a C
// string on the stack.
void expect_host(ISocketStream* stream, std::string_view host) {
    char name[256];
    if (host.size() >= sizeof(name)) return tls_stream_set_hostname(stream, std::string(host).c_str());
    *std::copy(host.begin(), host.end(), name) = '\0';
    tls_stream_set_hostname(stream, name);
}

// The context of every dialer whose client brought none: TLS 1.2, peers
// verified against the default trust store. Loading that store takes tens of
// milliseconds, so it is done once for the process, and only when the first
// TLS connection needs it; a failure is tried again by the next one.
TLSContext* default_tls_context() {
    static std::atomic<TLSContext*> shared{nullptr};
    static mutex making;
    if (TLSContext* ctx = shared.load(std::memory_order_acquire)) return ctx;
    while (making.lock() != 0) {
    }
    TLSContext* ctx = shared.load(std::memory_order_relaxed);
    if (!ctx) {
        ctx = new_tls_context(nullptr, nullptr, nullptr, TLSVersion::TLSv1_2);
        if (ctx) {
            ctx->set_verify_mode(VerifyMode::Peer);
            shared.store(ctx, std::memory_order_release);
        }
    }
    making.unlock();
    if (!ctx) LOG_ERROR("failed to create the default TLS context");
    return ctx;
}

}  // namespace

PooledDialer* PooledDialer::of_this_thread(TLSContext* tls_ctx, const std::vector<IPAddr>& bind_ips) {
    PooledDialer* dialer = &this_thread_dialer;
    if (dialer->initialized_) return dialer;
    // Two threads of this vCPU may ask at once; the second finds it built.
    dialer->init_mtx_.lock();
    int r = dialer->initialized_ ? 0 : dialer->init(tls_ctx, bind_ips);
    dialer->init_mtx_.unlock();
    return r < 0 ? nullptr : dialer;
}

int PooledDialer::init(TLSContext* tls_ctx, const std::vector<IPAddr>& bind_ips) {
    tls_ctx_ = tls_ctx;
    bind_ips_ = bind_ips;
    tcpsock_.reset(keep_alive_pool(new_tcp_client()));
    if (!tcpsock_) {
        release_members();
        LOG_ERRNO_RETURN(0, -1, "failed to create the connection pool");
    }
    udssock_.reset(new_uds_client());
    resolver_.reset(new_default_resolver(kNameCacheTtlUs, -1));
    fini_hook(Delegate<void>::make<&PooledDialer::at_keltan_fini>(this));
    initialized_ = true;
    return 0;
}

PooledDialer::~PooledDialer() {
    release_members();
}

void PooledDialer::release_members() {
    resolver_.reset();
    udssock_.reset();
    unpooled_.reset();
    tlssock_.clear();
    tcpsock_.reset();
    tls_ctx_ = nullptr;
}

TLSContext* PooledDialer::tls_context() const {
    return tls_ctx_ ? tls_ctx_ : default_tls_context();
}

void PooledDialer::at_keltan_fini() {
    release_members();
    initialized_ = false;
}

ISocketClient* PooledDialer::new_tcp_client() const {
    return new_tcp_socket_client(const_cast<IPAddr*>(bind_ips_.data()), static_cast<int>(bind_ips_.size()));
}

ISocketClient* PooledDialer::tls_pool(std::string_view host) {
    if (auto it = tlssock_.find(host); it != tlssock_.end()) return it->second.get();
    TLSContext* ctx = tls_context();
    if (!ctx) return nullptr;
    std::unique_ptr<ISocketClient> pool(keep_alive_pool(new_tls_client(ctx, new_tcp_client(), true)));
    if (!pool) LOG_ERRNO_RETURN(0, nullptr, "failed to create the connection pool");
    return tlssock_.emplace(host, std::move(pool)).first->second.get();
}

IPAddr PooledDialer::resolve(std::string_view host) {
    IPAddr addr = resolver_->resolve(host);
    if (addr.is_unset()) LOG_ERROR_RETURN(ENOENT, addr, "DNS resolve failed, name = ", host);
    return addr;
}

ISocketStream* PooledDialer::dial(std::string_view host, uint16_t port, bool secure, uint64_t timeout) {
    LOG_DEBUG("Dialing to ", host, ":", port);
    IPAddr addr = resolve(host);
    if (addr.is_unset()) return nullptr;
    EndPoint ep(addr, port);
    LOG_DEBUG("Connecting ", ep, " ssl: ", secure ? 1 : 0);
    ISocketClient* pool = secure ? tls_pool(host) : tcpsock_.get();
    if (!pool) return nullptr;
    pool->timeout(timeout);
    ISocketStream* stream = pool->connect(ep);
    if (!stream) {
        const int e = errno;
        LOG_ERROR("connection failed, ssl : ", secure ? 1 : 0, " ep : ", ep, "  host : ", host);
        // The next attempt may then try another address of the host.
        resolver_->discard_cache(host, addr);
        errno = e;
        return nullptr;
    }
    if (secure) expect_host(stream, host);
    LOG_DEBUG("Connected ", ep, " ", NamedValue("host", host), NamedValue("secure", secure));
    return stream;
}

ISocketStream* PooledDialer::dial(std::string_view path, uint64_t timeout) {
    udssock_->timeout(timeout);
    std::string nul_terminated(path);
    ISocketStream* stream = udssock_->connect(nul_terminated.c_str(), nul_terminated.size());
    if (!stream) LOG_ERRNO_RETURN(0, nullptr, "failed to dial to unix socket ", path);
    return stream;
}

ISocketStream* PooledDialer::dial_unpooled(std::string_view host, uint16_t port, uint64_t timeout) {
    IPAddr addr = resolve(host);
    if (addr.is_unset()) return nullptr;
    if (!unpooled_) unpooled_.reset(new_tcp_client());
    unpooled_->timeout(timeout);
    ISocketStream* stream = unpooled_->connect(EndPoint(addr, port));
    if (!stream)
        LOG_ERRNO_RETURN(0, nullptr, "connection failed, ep : ", EndPoint(addr, port), "  host : ", host);
    return stream;
}

ISocketStream* PooledDialer::secure(ISocketStream* plain, std::string_view host) {
    TLSContext* ctx = tls_context();
    ISocketStream* stream = ctx ? new_tls_stream(ctx, plain, SecurityRole::Client, true) : nullptr;
    if (!stream) {
        delete plain;
        return nullptr;
    }
    expect_host(stream, host);
    return stream;
}

}  // namespace keltan::net::http
