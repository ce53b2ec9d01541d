#pragma once
// Shared body of the SimpleDOM fuzz targets: parse an exact-size heap copy
// (so that a read past the text is caught) and visit the whole tree.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom.h"

namespace simple_dom_fuzz {

using keltan::SimpleDOM::Node;

inline size_t visit(const Node& node, int depth = 0) {
    size_t bytes = node.key().size() + node.value().size();
    if (depth > 300) abort();  // deeper than any reader may build
    for (size_t i = 0; i < node.num_children(); ++i) {
        Node child = node.get(i);
        bytes += visit(child, depth + 1);
        // Lookup by key must find a child with that key.
        Node found = node.get(child.key());
        if (found && found.key() != child.key()) abort();
        for (Node same = found; same; same = same.next_same_key()) {
            if (same.key() != child.key()) abort();
        }
    }
    return bytes + node["__attributes__"].num_children();
}

inline int run(const uint8_t* data, size_t size, int type) {
    log_output_level = ALOG_FATAL;  // most inputs fail, each with an ERROR line
    char* text = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    // 0x100 | 0x200: the document owns the text, also when parsing fails.
    Node root = keltan::SimpleDOM::parse(text, size, type | 0x300);
    if (!size) free(text);
    if (root) visit(root);
    return 0;
}

}  // namespace simple_dom_fuzz
