#pragma once
// A string-keyed map that orders its entries from most to least recently
// used, keeps at most `capacity` of them and drops an entry as soon as it is
// found expired. Every operation holds the map's own mutex throughout, and
// nothing else is locked while it is held.

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ZelFileSystem {

template <typename V>
class LruMap {
public:
    static constexpr uint64_t kUnlimited = UINT64_MAX;
    // Whether an entry is still valid; no predicate: always.
    using Validity = std::function<bool(const std::string& key, const V& value)>;

    explicit LruMap(uint64_t capacity, Validity valid = {}) : capacity_(capacity), valid_(std::move(valid)) {}
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    // True when present and valid (and then most recent); an expired entry goes.
    bool probe(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = find_valid(key);
        if (it == entries_.end()) return false;
        entries_.splice(entries_.begin(), entries_, it);
        return true;
    }

    // Inserts or replaces as the most recent entry; then drops the least
    // recent one when the map has grown past its capacity.
    void put(std::string key, V value) {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            entries_.splice(entries_.begin(), entries_, found->second);
            return;
        }
        entries_.emplace_front(std::move(key), std::move(value));
        // The index views the key inside the list node, which never moves.
        index_.emplace(entries_.front().first, entries_.begin());
        if (entries_.size() > capacity_) remove(std::prev(entries_.end()));
    }

    // A copy of a valid entry's value; the entry keeps its place.
    std::optional<V> peek(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = find_valid(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Moves a valid entry's value out and removes the entry.
    std::optional<V> take(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = find_valid(key);
        if (it == entries_.end()) return std::nullopt;
        std::optional<V> value(std::move(it->second));
        remove(it);
        return value;
    }

    void erase(std::string_view key) {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) remove(found->second);
    }

    // Walks from the least to the most recent entry and removes those whose
    // key `doomed` picks.
    void erase_if(const std::function<bool(const std::string& key)>& doomed) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.end(); it != entries_.begin();) {
            --it;
            if (doomed(it->first)) it = remove(it);
        }
    }

    size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    // Removes the least recent entries until at most `keep` remain; how many went.
    size_t shrink_to(size_t keep) {
        std::lock_guard lock(mutex_);
        size_t removed = 0;
        for (; entries_.size() > keep; ++removed) remove(std::prev(entries_.end()));
        return removed;
    }

private:
    using Entries = std::list<std::pair<std::string, V>>;

    // The entry of key, or end(); an expired one is removed on the way.
    typename Entries::iterator find_valid(std::string_view key) {
        auto found = index_.find(key);
        if (found == index_.end()) return entries_.end();
        auto it = found->second;
        if (valid_ && !valid_(it->first, it->second)) {
            remove(it);
            return entries_.end();
        }
        return it;
    }

    typename Entries::iterator remove(typename Entries::iterator it) {
        index_.erase(std::string_view(it->first));
        return entries_.erase(it);
    }

    const uint64_t capacity_;
    const Validity valid_;
    std::mutex mutex_;
    Entries entries_;  // most recent first
    std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace ZelFileSystem
