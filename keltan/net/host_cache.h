#pragma once
// The resolver's cache: host name -> address list, each entry built once by
// the first caller while later callers of the same host wait for it. An
// entry ages only while nobody holds it and expires a lifespan after its
// last release.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keltan/common/object.h"
#include "keltan/net/ip_addr_list.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/spinlock.h"

namespace keltan::net {

class HostCache {
public:
    struct Entry {
        std::string host;
        mutex build_lock;  // one lookup per host at a time
        IPAddrList* list = nullptr;
        int refs = 0;             // under the cache's lock
        uint64_t failed_at = 0;   // of the last failed build, 0 when none
        uint64_t expires_at = 0;  // once refs is 0
        bool detached = false;    // dropped from the map; the last holder frees it

        ~Entry() { delete list; }
    };
    // Builds the list of `host`; null when it has no address.
    using Builder = Delegate<IPAddrList*, std::string_view>;

    HostCache(uint64_t lifespan_us, uint64_t sweep_period_us)
        : lifespan_us_(lifespan_us), sweep_period_us_(sweep_period_us) {}
    ~HostCache();
    HostCache(const HostCache&) = delete;
    HostCache& operator=(const HostCache&) = delete;

    // The entry of `host`, built by `build` when it has no list and the last
    // failed build is at least `failure_cooldown_us` old. Null when it still
    // has no list afterwards; an empty builder never builds.
    Entry* acquire(std::string_view host, Builder build, uint64_t failure_cooldown_us);
    // Gives the entry back; with `drop` it leaves the cache at once and is
    // freed when its last holder releases it.
    void release(Entry* e, bool drop);

private:
    // Frees entries whose lifespan has passed; called with lock_ held, returns
    // them so that they are freed outside it.
    void sweep_locked(uint64_t t, std::vector<Entry*>* dead);
    void detach_locked(Entry* e);

    uint64_t lifespan_us_;
    uint64_t sweep_period_us_;
    uint64_t next_sweep_ = 0;
    spinlock lock_;
    std::unordered_map<std::string_view, Entry*> entries_;  // keyed by Entry::host
};

}  // namespace keltan::net
