#pragma once
// SimpleDOM: a read-only tree over a JSON, XML, YAML or INI text, parsed in
// place. Nodes keep offsets into the (rewritten) text instead of copies, and
// the whole document is reference-counted through the caller's handles.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "keltan/common/estring.h"
#include "keltan/common/object.h"

namespace keltan::fs {
class IFile;
class IFileSystem;
}  // namespace keltan::fs

namespace keltan::SimpleDOM {

class Node;
Node parse(char* text, size_t size, int flags);

// The low byte of the parse flags selects the reader.
enum DocType : int { JSON = 0, XML = 1, YAML = 2, INI = 3 };
// The text was malloc'ed and is handed over: it is freed when parsing fails.
constexpr int FLAG_FREE_TEXT_IF_PARSING_FAILED = 0x100;
// The document frees the text with its last handle.
constexpr int FLAG_FREE_TEXT_WITH_DOCUMENT = 0x200;

// JSON value types; the other formats leave every node at STRING.
enum ValueType : int { STRING = 0, NUMBER = 1, NULL_VALUE = 2, BOOLEAN = 3, OBJECT = 4, ARRAY = 5 };

// One node record. The packed 32-bit word holds the flags, the value type
// and the key length and key-to-value distance; on the root, which has no
// key, it holds the record size of the document's kind and the document's
// reference count instead.
class NodeImpl : public Object {
public:
    static constexpr uint32_t FLAG_ROOT = 1;
    static constexpr uint32_t FLAG_LAST_CHILD = 2;
    static constexpr uint32_t FLAG_LAST_OF_KEY = 4;
    static constexpr uint32_t FLAG_FREE_TEXT = 8;
    static constexpr uint32_t MAX_KEY_LENGTH = 4095;
    static constexpr uint32_t MAX_DISTANCE = 4095;
    static constexpr uint32_t MAX_CHILDREN = 65535;

    // The child at `index` in document order, or null.
    virtual const NodeImpl* get(size_t index) const = 0;
    // The first child (in document order) whose key is `key`, or null.
    virtual const NodeImpl* get(estring_view key) const = 0;

    void add_doc_ref() const;
    // Drops one reference; the last one deletes the whole tree.
    void del_doc_ref() const;

    bool is_root() const { return word() & FLAG_ROOT; }
    uint32_t flags() const { return word() & 0x1F; }
    const NodeImpl* root() const { return is_root() ? this : static_cast<const NodeImpl*>(_ptr); }
    const char* text() const { return static_cast<const char*>(root()->_ptr); }
    size_t record_size() const { return (root()->word() >> 8) & 0xFF; }

    int type() const { return is_root() ? 0 : (word() >> 5) & 7; }
    estring_view key(const char* text) const {
        return is_root() ? estring_view() : estring_view(text + _key_offset, key_length());
    }
    estring_view value(const char* text) const {
        if (is_root()) return {};
        return estring_view(text + _key_offset + key_length() + (word() >> 20), _value_length);
    }
    uint32_t num_children() const { return _num_children; }

    // The next sibling with the same key, or null (see FLAG_LAST_OF_KEY).
    const NodeImpl* next_same_key() const;

    ~NodeImpl() override;

protected:
    friend Node parse(char* text, size_t size, int flags);  // marks the text owned once parsing succeeded
    void mark_owns_text() { _word |= FLAG_FREE_TEXT; }

    NodeImpl() = default;
    NodeImpl(const NodeImpl&) = default;
    NodeImpl& operator=(const NodeImpl&) = delete;

    uint32_t key_length() const { return (word() >> 8) & 0xFFF; }
    // The root's word changes with every handle made or dropped on any
    // thread, so a reader of its flags loads it atomically (a plain move on
    // x86-64); the parser alone writes the word plainly, before any sharing.
    uint32_t word() const { return __atomic_load_n(&_word, __ATOMIC_RELAXED); }

    // The root's pointer is the text; every other node's is the root.
    const void* _ptr = nullptr;
    mutable uint32_t _word = 0;
    uint32_t _key_offset = 0;
    uint32_t _value_length = 0;
    uint32_t _num_children = 0;
};

// The caller's handle. A non-empty handle holds one reference on its
// document; the document is freed when the last handle goes.
class Node {
public:
    Node() = default;
    // Takes a new reference on the node's document.
    explicit Node(const NodeImpl* node) : _node(node), _text(node ? node->text() : nullptr) {
        if (_node) _node->add_doc_ref();
    }
    Node(const Node& rhs) : Node(rhs._node) {}
    Node(Node&& rhs) noexcept : _node(rhs._node), _text(rhs._text) {
        rhs._node = nullptr, rhs._text = nullptr;
    }
    Node& operator=(Node rhs) noexcept {
        std::swap(_node, rhs._node);
        std::swap(_text, rhs._text);
        return *this;
    }
    ~Node() {
        if (_node) _node->del_doc_ref();
    }

    bool is_empty() const { return _node == nullptr; }
    explicit operator bool() const { return _node != nullptr; }

    estring_view key() const { return _node ? _node->key(_text) : estring_view(); }
    estring_view value() const { return _node ? _node->value(_text) : estring_view(); }
    int type() const { return _node ? _node->type() : 0; }
    size_t num_children() const { return _node ? _node->num_children() : 0; }

    Node get(size_t index) const { return Node(_node ? _node->get(index) : nullptr); }
    Node get(estring_view key) const { return Node(_node ? _node->get(key) : nullptr); }
    Node operator[](const char* key) const;
    // Repeated elements (the entries of a listing) are walked with this.
    Node next_same_key() const { return Node(_node ? _node->next_same_key() : nullptr); }

    const NodeImpl* impl() const { return _node; }

private:
    const NodeImpl* _node = nullptr;
    const char* _text = nullptr;
};

// Parses `size` bytes of `text` (no terminator needed; the text is
// rewritten). Returns the root, or an empty handle with errno set.
Node parse(char* text, size_t size, int flags);
// Reads the whole file (at most 1 GiB) and parses it; the document owns the
// buffer. An empty or failed read gives an empty handle.
Node parse_file(keltan::fs::IFile* file, int flags);
// Opens `path` read-only through `fs`, or as a local file when `fs` is null,
// and parses it as above.
Node parse_file(const char* path, int flags, keltan::fs::IFileSystem* fs = nullptr);

}  // namespace keltan::SimpleDOM
