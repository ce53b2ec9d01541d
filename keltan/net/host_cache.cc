/*
 * Hands out reference-counted address lists by host name and builds missing ones on demand. A
 * spinlock guards the map and the counts, while a mutex in each entry covers the slow build, so
 * one host's lookup does not hold up the others. Each acquire that returns an entry needs one
 * release, and both calls also sweep out expired entries.
 */
#include "keltan/net/host_cache.h"

#include <vector>

#include "keltan/thread/clock.h"

namespace keltan::net {

namespace {

// Clamps instead of wrapping, so a huge lifespan means no expiry rather than an immediate one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

void free_all(const std::vector<HostCache::Entry*>& dead) {
    for (auto* e : dead) delete e;
}

}  // namespace

// Reaches only entries still in the map, held or not, so holders must release theirs first.
HostCache::~HostCache() {
    for (auto& [host, e] : entries_) delete e;
}

void HostCache::sweep_locked(uint64_t t, std::vector<Entry*>* dead) {
    if (t < next_sweep_) return;
    next_sweep_ = saturating_add(t, sweep_period_us_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry* e = it->second;
        if (e->refs == 0 && e->expires_at < t) {
            dead->push_back(e);
            // The key views e->host, so the entry leaves the map before it is deleted.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void HostCache::detach_locked(Entry* e) {
    // After a first drop the map may hold a newer entry for this host, which a second erase would
    // remove.
    if (e->detached) return;
    e->detached = true;
    entries_.erase(e->host);
}

HostCache::Entry* HostCache::acquire(std::string_view host, Builder build, uint64_t failure_cooldown_us) {
    std::vector<Entry*> dead;
    Entry* e;
    {
        locker<spinlock> guard(lock_);
        sweep_locked(now.load(std::memory_order_relaxed), &dead);
        auto it = entries_.find(host);
        if (it == entries_.end()) {
            e = new Entry;
            // Copied because the key must outlive the caller's view.
            e->host = host;
            entries_.emplace(e->host, e);
        } else {
            e = it->second;
        }
        // Counted under the lock, so no sweep can free the entry while this thread waits for
        // build_lock.
        ++e->refs;
    }
    free_all(dead);
    {
        locker<mutex> guard(e->build_lock);
        const uint64_t t = now.load(std::memory_order_relaxed);
        // With failed_at = 1000 and a cool-down of 500, a call at 1400 skips the build and one at
        // 1500 tries again.
        if (!e->list && build && (e->failed_at == 0 || t - e->failed_at >= failure_cooldown_us)) {
            e->list = build(host);
            // The cool-down counts from the end of the failed build.
            e->failed_at = e->list ? 0 : now.load(std::memory_order_relaxed);
        }
    }
    if (e->list) return e;
    // Not dropped, so that failed_at stays in the map for the cool-down.
    release(e, false);
    return nullptr;
}

void HostCache::release(Entry* e, bool drop) {
    std::vector<Entry*> dead;
    {
        locker<spinlock> guard(lock_);
        if (drop) detach_locked(e);
        if (--e->refs == 0) {
            if (e->detached) {
                // No longer in the map, so the sweep below cannot collect it a second time.
                dead.push_back(e);
            } else {
                e->expires_at = saturating_add(now.load(std::memory_order_relaxed), lifespan_us_);
            }
        }
        sweep_locked(now.load(std::memory_order_relaxed), &dead);
    }
    free_all(dead);
}

}  // namespace keltan::net
