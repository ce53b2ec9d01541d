#pragma once
// A sorted array over storage that the caller provides and sizes.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace keltan {

template <typename T, typename Less = std::less<T>>
class ordered_span {
public:
    ordered_span(T* storage, size_t capacity) : _data(storage), _size(0), _free(capacity) {}

    // Places `value` after every element that does not order after it, so
    // equal keys keep their order of insertion. -1 when no slot is free.
    int insert(const T& value) {
        if (_free == 0) return -1;
        size_t i = _size;
        for (; i > 0 && Less()(value, _data[i - 1]); --i) _data[i] = std::move(_data[i - 1]);
        _data[i] = value;
        ++_size, --_free;
        return 0;
    }

    // The first element that does not order before `key` (bisection); `key`
    // may be of any type that Less compares with T.
    template <typename K>
    T* lower_bound(const K& key) const {
        return std::lower_bound(begin(), end(), key, Less());
    }

    T* begin() const { return _data; }
    T* end() const { return _data + _size; }
    T& operator[](size_t i) const { return _data[i]; }
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    size_t free_slots() const { return _free; }

private:
    T* _data;
    size_t _size;
    size_t _free;
};

// Orders key/value string pairs by key: bytewise over the common length, then
// the shorter key first. A bare key compares with a pair for lookups.
struct SKVLess {
    using KV = std::pair<std::string_view, std::string_view>;
    bool operator()(const KV& a, const KV& b) const { return a.first < b.first; }
    bool operator()(const KV& a, std::string_view key) const { return a.first < key; }
    bool operator()(std::string_view key, const KV& b) const { return key < b.first; }
};

using ordered_string_kv = ordered_span<std::pair<std::string_view, std::string_view>, SKVLess>;

}  // namespace keltan
