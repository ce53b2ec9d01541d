#pragma once
// The cold tiers of the file cache pool: names of media files that nobody has
// used for a while, without sizes or open counts (those stay with the hot
// index). The inactive tier keeps the order in which names arrived, the idle
// tier none.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "keltan/fs/cache/lru.h"

namespace keltan::fs {

// Lets the tiers look names up by view, without a string made per lookup.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

class ColdCacheTier {
public:
    virtual ~ColdCacheTier() = default;
    virtual bool contains(std::string_view name) const = 0;
    virtual void remove(std::string_view name) = 0;
    virtual void insert(std::string name) = 0;
    virtual size_t size() const = 0;
    virtual bool empty() const = 0;
    // The name to evict first; only on a tier that is not empty.
    virtual std::string victim() const = 0;
};

class InactiveCacheTier : public ColdCacheTier {
public:
    bool contains(std::string_view name) const override { return index_.find(name) != index_.end(); }
    void remove(std::string_view name) override {
        auto it = index_.find(name);
        if (it == index_.end()) return;
        order_.remove(it->second);
        index_.erase(it);
    }
    void insert(std::string name) override {
        auto [it, added] = index_.try_emplace(std::move(name), 0);
        if (added) it->second = order_.push_front(&it->first);
    }
    size_t size() const override { return order_.size(); }
    bool empty() const override { return order_.empty(); }
    // The name that arrived first.
    std::string victim() const override { return *order_.key(order_.back()); }

private:
    // The order holds the names where the index keeps them; a start-up scan
    // puts every file of the cache directory through here.
    LRU<const std::string*, uint32_t> order_;
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> index_;
};

class IdleCacheTier : public ColdCacheTier {
public:
    bool contains(std::string_view name) const override { return names_.find(name) != names_.end(); }
    void remove(std::string_view name) override {
        auto it = names_.find(name);
        if (it != names_.end()) names_.erase(it);
    }
    void insert(std::string name) override { names_.emplace(std::move(name)); }
    size_t size() const override { return names_.size(); }
    bool empty() const override { return names_.empty(); }
    // The first name in the set's own order.
    std::string victim() const override { return *names_.begin(); }

private:
    std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace keltan::fs
