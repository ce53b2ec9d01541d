#pragma once
// The node records that every reader builds: DocNode<T> adds the child array
// and the key index to NodeImpl, and ChildLists collects the children of the
// open containers while a reader walks its text.

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "keltan/common/simple_dom.h"

namespace keltan::SimpleDOM {

template <typename T>
class DocNode : public NodeImpl {
public:
    DocNode() = default;
    DocNode(DocNode&& rhs) noexcept : NodeImpl(rhs), _children(rhs._children), _index(rhs._index) {
        rhs._num_children = 0;
        rhs._children = nullptr;
        rhs._index = nullptr;
    }
    DocNode& operator=(DocNode&&) = delete;
    ~DocNode() override {
        for (uint32_t i = 0; i < _num_children; ++i) _children[i].~T();
        ::operator delete(_children);
    }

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
    void adopt(T* src, size_t count, bool keyed) {
        count = std::min<size_t>(count, MAX_CHILDREN);
        if (count == 0) return;
        size_t bytes = count * sizeof(T) + (keyed ? count * sizeof(uint32_t) : 0);
        _children = static_cast<T*>(::operator new(bytes));
        for (size_t i = 0; i < count; ++i) {
            new (&_children[i]) T(std::move(src[i]));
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
    void build_index() {
        _index = reinterpret_cast<uint32_t*>(_children + _num_children);
        auto end = _index + _num_children;
        std::iota(_index, end, 0);
        const char* text = this->text();
        // Positions start in document order, so a stable sort by key keeps
        // equal keys in document order; documents are often sorted already.
        auto by_key = [&](uint32_t a, uint32_t b) { return _children[a].key(text) < _children[b].key(text); };
        if (!std::is_sorted(_index, end, by_key)) std::stable_sort(_index, end, by_key);
        for (auto it = _index; it != end; ++it) {
            if (it + 1 == end || by_key(*it, it[1])) _children[*it]._word |= FLAG_LAST_OF_KEY;
        }
    }
};

// The children of every open container, innermost last: a reader opens a
// list when a container starts and hands it to the container when it ends.
template <typename T>
class ChildLists {
public:
    explicit ChildLists(const NodeImpl* root) : _root(root) {}

    void reserve(size_t n) { _pending.reserve(n); }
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
        parent.adopt(_pending.data() + start, _pending.size() - start, keyed);
        _pending.resize(start);
    }

private:
    const NodeImpl* _root;
    std::vector<T> _pending;
};

}  // namespace keltan::SimpleDOM
