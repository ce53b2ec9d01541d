#include "keltan/net/resolver.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "keltan/common/alog.h"
#include "keltan/net/host_lookup.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/timeout.h"

namespace keltan::net {

namespace {

// What a waiting caller and its lookup thread share; whichever finishes last
// frees it. Once the caller has taken the list (under `lock`), a late lookup
// thread neither calls the filter nor touches the list.
struct ResolveCtx {
    std::string host;
    Delegate<bool, IPAddr> filter;
    spinlock lock;
    IPAddrList* list;
    semaphore done;

    int offer(IPAddr addr) {
        locker<spinlock> guard(lock);
        if (filter && !filter(addr)) return 0;
        if (list) list->push_back(addr);
        return 0;
    }
};

// Whether the wait for a lookup must end without its answer.
bool wait_abandoned(int err) {
    // EPERM is how the runtime shuts a sleeping thread down.
    return err == ETIMEDOUT || err == ESHUTDOWN || err == EPERM;
}

}  // namespace

DefaultResolver::DefaultResolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us, HostLookup lookup,
                                 uint64_t failure_cooldown_us)
    : cache_(cache_ttl_us, cache_ttl_us / 16),
      resolve_timeout_us_(resolve_timeout_us),
      lookup_(lookup),
      failure_cooldown_us_(failure_cooldown_us) {}

IPAddrList* DefaultResolver::lookup(std::string_view host, Delegate<bool, IPAddr> filter) {
    auto list = std::make_unique<IPAddrList>();
    auto ctx = std::make_shared<ResolveCtx>();
    ctx->host = host;
    ctx->filter = filter;
    ctx->list = list.get();
    try {
        std::thread([ctx, lookup = lookup_] {
            lookup(ctx->host, Delegate<int, IPAddr>::make<&ResolveCtx::offer>(ctx.get()));
            ctx->done.signal(1);
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return nullptr;
    }
    const Timeout deadline(resolve_timeout_us_);
    int abandoned = 0;
    while (ctx->done.wait_interruptible(1, deadline) != 0) {
        if (wait_abandoned(errno)) {
            abandoned = errno;
            break;
        }
    }
    {
        locker<spinlock> guard(ctx->lock);
        ctx->list = nullptr;
        ctx->filter.clear();
    }
    if (!list->empty()) return list.release();
    errno = abandoned ? abandoned : ENOENT;
    return nullptr;
}

IPAddr DefaultResolver::resolve(std::string_view host) {
    return resolve_filter(host, {});
}

IPAddr DefaultResolver::resolve_filter(std::string_view host, Delegate<bool, IPAddr> filter) {
    auto build = [&] { return lookup(host, filter); };
    auto held = cache_.borrow(std::string(host), build, failure_cooldown_us_);
    IPAddr addr;
    if (held && held->take(&addr)) return addr;
    // Others may have discarded every address meanwhile: look the host up
    // again next time.
    if (held) held.recycle();
    LOG_ERROR("Domain resolution for '", host, "' failed", ' ', ERRNO());
    return IPAddr();
}

void DefaultResolver::discard_cache(std::string_view host, IPAddr addr) {
    auto empty_list = [] { return new IPAddrList; };
    auto held = cache_.borrow(std::string(host), empty_list);
    if (!held) return;
    const bool drop = addr.is_unset() || held->empty() || (held->remove(addr) && held->empty());
    held.recycle(drop);
}

Resolver* new_default_resolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us) {
    return new DefaultResolver(cache_ttl_us, resolve_timeout_us, &_gethostbyname);
}

}  // namespace keltan::net
