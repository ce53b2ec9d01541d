#pragma once
// Host-name resolution with a cache: each host is looked up once on a helper
// OS thread while the asking runtime thread sleeps, and its addresses are then
// handed out in turn until they expire or are discarded.

#include <cstdint>
#include <string>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/common/object_cache.h"
#include "keltan/net/addr.h"
#include "keltan/net/ip_addr_list.h"

namespace keltan::net {

class Resolver : public Object {
public:
    // The next address of `host`; the unset address when it has none.
    virtual IPAddr resolve(std::string_view host) = 0;
    // The same, keeping only addresses for which `filter` answers true. The
    // filter runs on the lookup's OS thread under a spin lock: it must be
    // short and must not block.
    virtual IPAddr resolve_filter(std::string_view host, Delegate<bool, IPAddr> filter) = 0;
    // Forgets `addr` of `host` (say, after a failed connect); an unset `addr`
    // or a list left empty forgets the host.
    virtual void discard_cache(std::string_view host, IPAddr addr = IPAddr()) = 0;
};

// The lookup that a resolver runs on its helper thread; _gethostbyname unless
// a test simulates slow, failing or multi-address answers.
using HostLookup = int (*)(std::string_view host, Delegate<int, IPAddr> callback);

class DefaultResolver : public Resolver {
public:
    // Entries live `cache_ttl_us` after their last use; a lookup may take
    // `resolve_timeout_us` (-1: no limit); callers that waited for a lookup
    // that failed less than `failure_cooldown_us` ago fail without another.
    // The cache's sweep runs on the calling vCPU, which must also destroy the
    // resolver.
    DefaultResolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us, HostLookup lookup,
                    uint64_t failure_cooldown_us = 1000);

    IPAddr resolve(std::string_view host) override;
    IPAddr resolve_filter(std::string_view host, Delegate<bool, IPAddr> filter) override;
    void discard_cache(std::string_view host, IPAddr addr) override;

private:
    IPAddrList* lookup(std::string_view host, Delegate<bool, IPAddr> filter);

    // Host name, exactly as given, to its addresses.
    ObjectCache<std::string, IPAddrList*> cache_;
    uint64_t resolve_timeout_us_;
    HostLookup lookup_;
    uint64_t failure_cooldown_us_;
};

// The caller owns the resolver.
Resolver* new_default_resolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us);

}  // namespace keltan::net
