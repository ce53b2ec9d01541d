#pragma once
// The node records that every reader builds: DocNode<T> adds the child array
// and the key index to NodeImpl, DocRoot<T> owns the memory of the tree, and
// ChildLists collects the children of the open containers while a reader
// walks its text.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "keltan/common/simple_dom.h"
#include "keltan/common/simple_dom/arena.h"

namespace keltan::SimpleDOM {

// Child arrays and indexes live in the root's arena: a node frees nothing
// of its own, and records move by copying.
template <typename T>
class DocNode : public NodeImpl {
public:
    const NodeImpl* get(size_t index) const override {
        return index < _num_children ? &_children[index] : nullptr;
    }

    const NodeImpl* get(estring_view key) const override {
        if (!_index) return nullptr;
        const char* text = this->text();
        auto end = _index + _num_children;
        auto it = std::lower_bound(
            _index, end, key, [&](uint32_t pos, estring_view k) { return _children[pos].key(text) < k; });
        if (it == end || _children[*it].key(text) != key) return nullptr;
        return &_children[*it];
    }

    void init_root(const char* text) {
        _ptr = text;
        _word = FLAG_ROOT | FLAG_LAST_CHILD | uint32_t(sizeof(T)) << 8;
    }

    // A node that belongs to no child array (an element's attributes node).
    void init_detached(const NodeImpl* root) {
        _ptr = root;
        _word = FLAG_LAST_CHILD | FLAG_LAST_OF_KEY;
    }

    // Stores the key and value (views into the text) in the packed fields;
    // false when the key is too long or the value too far from it.
    bool assign(const NodeImpl* root, estring_view key, estring_view value, int type) {
        const char* text = root->text();
        uint32_t distance = 0;
        if (key.size() > MAX_KEY_LENGTH) return false;
        if (key.empty()) {
            _key_offset = value.empty() ? 0 : value.data() - text;
        } else {
            _key_offset = key.data() - text;
            if (!value.empty()) {
                auto gap = value.data() - (key.data() + key.size());
                if (gap < 0 || gap > MAX_DISTANCE) return false;
                distance = gap;
            }
        }
        _ptr = root;
        _value_length = value.size();
        _word = uint32_t(type) << 5 | uint32_t(key.size()) << 8 | distance << 20;
        return true;
    }

    // Takes over `count` children (moved from `src`) and, for keyed nodes,
    // builds the key index and marks the last child of every key.
    void adopt(const T* src, size_t count, bool keyed, Arena& arena) {
        count = std::min<size_t>(count, MAX_CHILDREN);
        if (count == 0) return;
        size_t bytes = count * sizeof(T) + (keyed ? count * sizeof(uint32_t) : 0);
        _children = static_cast<T*>(arena.allocate(bytes));
        for (size_t i = 0; i < count; ++i) {
            new (&_children[i]) T(src[i]);
            _children[i]._word &= ~(FLAG_LAST_CHILD | FLAG_LAST_OF_KEY);
        }
        _num_children = count;
        _children[count - 1]._word |= FLAG_LAST_CHILD;
        if (keyed) build_index();
    }

    // Takes the children of `other`, which is left without any.
    void take_children(DocNode* other) {
        std::swap(_children, other->_children);
        std::swap(_index, other->_index);
        std::swap(_num_children, other->_num_children);
    }

protected:
    T* _children = nullptr;
    uint32_t* _index = nullptr;

private:
    // A child's place in the key order: the first eight key bytes as one
    // big-endian number (zero-padded, which orders a shorter key first) decide
    // most comparisons without a call to memcmp.
    struct SortKey {
        uint64_t prefix;
        const char* data;
        uint32_t size;
        uint32_t pos;

        // Beyond the prefix: keys of at most eight bytes differ only in length.
        int compare_rest(const SortKey& rhs) const {
            if (size <= 8 || rhs.size <= 8) return int(size) - int(rhs.size);
            int c = memcmp(data + 8, rhs.data + 8, std::min(size, rhs.size) - 8);
            return c ? c : int(size) - int(rhs.size);
        }
        bool same_key(const SortKey& rhs) const { return prefix == rhs.prefix && compare_rest(rhs) == 0; }
        bool operator<(const SortKey& rhs) const {
            if (prefix != rhs.prefix) return prefix < rhs.prefix;
            int c = compare_rest(rhs);
            return c ? c < 0 : pos < rhs.pos;  // equal keys stay in document order
        }
    };

    static uint64_t key_prefix(estring_view key) {
        uint64_t prefix = 0;
        if (!key.empty()) memcpy(&prefix, key.data(), std::min<size_t>(key.size(), sizeof(prefix)));
        return __builtin_bswap64(prefix);
    }

    void build_index() {
        _index = reinterpret_cast<uint32_t*>(_children + _num_children);
        const char* text = this->text();
        SortKey small[64];
        std::unique_ptr<SortKey[]> large;
        SortKey* keys = small;
        if (_num_children > std::size(small))
            keys = (large = std::make_unique_for_overwrite<SortKey[]>(_num_children)).get();
        for (uint32_t i = 0; i < _num_children; ++i) {
            auto key = _children[i].key(text);
            keys[i] = {key_prefix(key), key.data(), uint32_t(key.size()), i};
        }
        auto end = keys + _num_children;
        if (!std::is_sorted(keys, end)) std::sort(keys, end);  // documents are often sorted already
        for (auto k = keys; k != end; ++k) {
            _index[k - keys] = k->pos;
            if (k + 1 == end || !k->same_key(k[1])) _children[k->pos]._word |= FLAG_LAST_OF_KEY;
        }
    }
};

// The root of a document of kind T; the tree's memory goes with it.
template <typename T>
class DocRoot final : public T {
public:
    DocRoot(const char* text, size_t size) : _arena(size, _first_block, sizeof(_first_block)) {
        this->init_root(text);
    }
    Arena& arena() { return _arena; }

private:
    // Enough for a small document (a credential's few members) without a
    // further allocation.
    alignas(std::max_align_t) char _first_block[512];
    Arena _arena;
};

// The children of every open container, innermost last: a reader opens a
// list when a container starts and hands it to the container when it ends.
template <typename T>
class ChildLists {
public:
    ChildLists(DocRoot<T>* root, size_t text_size) : _root(root) {
        _pending.reserve(text_size / 32 + 16);  // a guess that avoids most regrowth
    }

    size_t begin_list() const { return _pending.size(); }
    T& at(size_t i) { return _pending[i]; }

    // Appends a child to the innermost list; false when the node model
    // cannot hold its key or value.
    bool append(estring_view key, estring_view value, int type = 0) {
        _pending.emplace_back();
        if (_pending.back().assign(_root, key, value, type)) return true;
        _pending.pop_back();
        return false;
    }

    // Gives the children appended since `start` to `parent`.
    void end_list(size_t start, DocNode<T>& parent, bool keyed) {
        parent.adopt(_pending.data() + start, _pending.size() - start, keyed, _root->arena());
        _pending.resize(start);
    }

    Arena& arena() { return _root->arena(); }

private:
    DocRoot<T>* _root;
    std::vector<T> _pending;
};

}  // namespace keltan::SimpleDOM
