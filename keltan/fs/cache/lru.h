#pragma once
// A least-recently-used order over records in one array: a circular doubly
// linked list through record indices, record 0 its sentinel, freed records
// kept on a free list for reuse. A record may be detached from the order and
// keep its index (linked to itself) until it is accessed again or removed;
// size() counts the records in the order.

#include <cstdint>
#include <vector>

namespace keltan::fs {

template <typename Key, typename Index = uint32_t>
class LRU {
public:
    LRU() { records_.push_back({0, 0, Key{}}); }

    // Adds `key` as the most recent record; its index stays valid until removed.
    Index push_front(const Key& key) {
        Index i;
        if (free_ != kNone) {
            i = free_;
            free_ = records_[i].next;
            records_[i].key = key;
        } else {
            i = Index(records_.size());
            records_.push_back({0, 0, key});
        }
        link_front(i);
        ++count_;
        return i;
    }
    // Makes a record the most recent; a detached record joins the order again.
    void access(Index i) {
        if (records_[0].next == i) return;
        if (detached(i)) {
            ++count_;
        } else {
            unlink(i);
        }
        link_front(i);
    }
    // Takes a record out of the order; its index stays valid.
    void detach(Index i) {
        if (detached(i)) return;
        unlink(i);
        records_[i].prev = records_[i].next = i;
        --count_;
    }
    bool detached(Index i) const { return records_[i].next == i; }
    void remove(Index i) {
        if (!detached(i)) {
            unlink(i);
            --count_;
        }
        records_[i].key = Key{};
        records_[i].next = free_;
        free_ = i;
    }
    // The least recent record; 0 when empty.
    Index back() const { return records_[0].prev; }
    Index front() const { return records_[0].next; }
    bool empty() const { return count_ == 0; }
    Index size() const { return count_; }
    Key& key(Index i) { return records_[i].key; }
    const Key& key(Index i) const { return records_[i].key; }

private:
    static constexpr Index kNone = Index(~Index(0));
    struct Record {
        Index prev, next;
        Key key;
    };
    void unlink(Index i) {
        records_[records_[i].prev].next = records_[i].next;
        records_[records_[i].next].prev = records_[i].prev;
    }
    void link_front(Index i) {
        records_[i].prev = 0;
        records_[i].next = records_[0].next;
        records_[records_[0].next].prev = i;
        records_[0].next = i;
    }

    std::vector<Record> records_;
    Index free_ = kNone;
    Index count_ = 0;
};

}  // namespace keltan::fs
