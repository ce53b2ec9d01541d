#pragma once
// The connection factory of the HTTP client, one per OS thread (that is, per
// vCPU), so its pools and its resolver are used without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keltan/net/addr.h"
#include "keltan/thread/mutex.h"

namespace keltan::net {
class ISocketClient;
class ISocketStream;
class Resolver;
class TLSContext;
}  // namespace keltan::net

namespace keltan::net::http {

class PooledDialer {
public:
    // The calling OS thread's dialer, built on first use with the context and
    // source addresses of the first client that asks; -1 with errno and no
    // dialer when that fails.
    static PooledDialer* of_this_thread(TLSContext* tls_ctx, const std::vector<IPAddr>& bind_ips);

    PooledDialer() = default;
    PooledDialer(const PooledDialer&) = delete;
    PooledDialer& operator=(const PooledDialer&) = delete;
    ~PooledDialer();

    // A pooled connection to `host`; over TLS the peer must prove that name.
    ISocketStream* dial(std::string_view host, uint16_t port, bool secure, uint64_t timeout);
    // A connection to the UNIX-domain socket at `path`.
    ISocketStream* dial(std::string_view path, uint64_t timeout);
    // A plain connection of its own, never pooled: for a proxy tunnel, which
    // becomes another connection once it is open.
    ISocketStream* dial_unpooled(std::string_view host, uint16_t port, uint64_t timeout);
    // TLS over `plain` (which the result owns) for a peer named `host`.
    ISocketStream* secure(ISocketStream* plain, std::string_view host);

private:
    int init(TLSContext* tls_ctx, const std::vector<IPAddr>& bind_ips);
    // Deletes the members when the runtime stops on this thread, so that a
    // later start builds them again.
    void at_keltan_fini();
    void release_members();
    IPAddr resolve(std::string_view host);
    ISocketClient* tls_pool(std::string_view host);
    ISocketClient* new_tcp_client() const;
    // The client's context, else the process's shared default one; null
    // when that cannot be made.
    TLSContext* tls_context() const;

    TLSContext* tls_ctx_ = nullptr;  // the first client's, not owned
    std::unique_ptr<ISocketClient> tcpsock_;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    // Idle TLS connections by the host name their handshake verified, so a
    // connection is never lent for another name at the same address.
    std::unordered_map<std::string, std::unique_ptr<ISocketClient>, NameHash, std::equal_to<>> tlssock_;
    std::unique_ptr<ISocketClient> udssock_;
    std::unique_ptr<ISocketClient> unpooled_;
    std::unique_ptr<Resolver> resolver_;
    std::vector<IPAddr> bind_ips_;
    mutex init_mtx_;
    bool initialized_ = false;
};

}  // namespace keltan::net::http
