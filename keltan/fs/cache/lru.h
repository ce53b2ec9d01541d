#pragma once
// A least-recently-used order over records in one array: a circular doubly
// linked list through record indices, record 0 its sentinel, freed records
// kept on a free list for reuse.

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
    // Makes a record the most recent.
    void access(Index i) {
        if (records_[0].next == i) return;
        unlink(i);
        link_front(i);
    }
    void remove(Index i) {
        unlink(i);
        records_[i].next = free_;
        free_ = i;
        --count_;
    }
    // The least recent record; 0 when empty.
    Index back() const { return records_[0].prev; }
    Index front() const { return records_[0].next; }
    bool empty() const { return count_ == 0; }
    Index size() const { return count_; }
    Key& key(Index i) { return records_[i].key; }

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
