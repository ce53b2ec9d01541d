// Entry points of SimpleDOM and the reference counting of documents.

#include "keltan/common/simple_dom.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/readers.h"

namespace keltan::SimpleDOM {

namespace {

// The count lives in the upper 16 bits of the root's packed word; the lower
// bits never change after parsing, so whole-word atomics are safe.
constexpr uint32_t ONE_REF = 1u << 16;

void free_text_if_handed_over(char* text, int flags) {
    if (flags & FLAG_FREE_TEXT_IF_PARSING_FAILED) free(text);
}

}  // namespace

NodeImpl::~NodeImpl() {
    if ((word() & (FLAG_ROOT | FLAG_FREE_TEXT)) == (FLAG_ROOT | FLAG_FREE_TEXT)) free(const_cast<void*>(_ptr));
}

void NodeImpl::add_doc_ref() const {
    std::atomic_ref<uint32_t>(root()->_word).fetch_add(ONE_REF, std::memory_order_relaxed);
}

void NodeImpl::del_doc_ref() const {
    auto root = this->root();
    if (std::atomic_ref<uint32_t>(root->_word).fetch_sub(ONE_REF, std::memory_order_acq_rel) >> 16 == 1) {
        delete root;
    }
}

const NodeImpl* NodeImpl::next_same_key() const {
    if (word() & (FLAG_ROOT | FLAG_LAST_CHILD | FLAG_LAST_OF_KEY)) return nullptr;
    const char* text = this->text();
    auto key = this->key(text);
    size_t step = record_size();
    for (auto node = this;;) {
        node = reinterpret_cast<const NodeImpl*>(reinterpret_cast<const char*>(node) + step);
        if (node->key(text) == key) return node;
        if (node->word() & FLAG_LAST_CHILD) return nullptr;
    }
}

void log_unpackable(const char* format, estring_view key) {
    LOG_ERROR("` key longer than ` bytes or value too far from its key: `", format, NodeImpl::MAX_KEY_LENGTH,
              key.substr(0, 64));
    errno = EINVAL;
}

Node Node::operator[](const char* key) const {
    if (!_node) return {};
    return Node(_node->get(estring_view(key, strlen(key))));
}

Node parse(char* text, size_t size, int flags) {
    using Reader = NodeImpl* (*)(char*, size_t, int);
    static constexpr Reader readers[] = {parse_json, parse_xml, parse_yaml, parse_ini};

    // Offsets into the text are 32-bit. The text is logged by address: it
    // need not be terminated and may hold credentials.
    if (!text || size == 0 || size > std::numeric_limits<uint32_t>::max()) {
        LOG_ERROR_RETURN(EINVAL, Node(),
                         "invalid argument:", NamedValue("text", static_cast<const void*>(text)),
                         NamedValue("size", size));
    }
    unsigned type = flags & 0xFF;
    if (type >= std::size(readers)) {
        free_text_if_handed_over(text, flags);
        LOG_ERROR_RETURN(EINVAL, Node(), "invalid document type ", HEX(flags));
    }
    NodeImpl* root;
    try {
        root = readers[type](text, size, flags);
    } catch (...) {
        free_text_if_handed_over(text, flags);
        LOG_ERROR_RETURN(EINVAL, Node(), "parsing failed and exception caught");
    }
    if (!root) {
        free_text_if_handed_over(text, flags);
        return {};
    }
    // Set only now: a failed parse must not free the text a second time.
    if (flags & FLAG_FREE_TEXT_WITH_DOCUMENT) root->mark_owns_text();
    return Node(root);
}

}  // namespace keltan::SimpleDOM
