#pragma once
// The four readers behind SimpleDOM::parse. Each returns the new root with
// no reference taken, or null with errno set and the failure logged.

#include "keltan/common/simple_dom.h"

namespace keltan::SimpleDOM {

NodeImpl* parse_json(char* text, size_t size, int flags);
NodeImpl* parse_xml(char* text, size_t size, int flags);
NodeImpl* parse_yaml(char* text, size_t size, int flags);
NodeImpl* parse_ini(char* text, size_t size, int flags);

// Logs that a node's key or value does not fit the packed record (errno
// EINVAL); `format` names the reader.
void log_unpackable(const char* format, estring_view key);

// Nesting deeper than this is refused: readers and builders recurse per level.
constexpr int MAX_DEPTH = 256;

}  // namespace keltan::SimpleDOM
