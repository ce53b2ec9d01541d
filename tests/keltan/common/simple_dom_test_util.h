#pragma once
// Helpers of the SimpleDOM tests: documents parsed from exact-size heap
// copies (so that sanitizers see any read past the text) and capture of the
// failure messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keltan/common/simple_dom.h"

namespace simple_dom_test {

using keltan::SimpleDOM::Node;

// Parses a malloc'ed copy of `text` that the document owns.
inline Node parse_copy(std::string_view text, int type) {
    char* copy = static_cast<char*>(malloc(text.size() ? text.size() : 1));
    memcpy(copy, text.data(), text.size());
    return keltan::SimpleDOM::parse(copy, text.size(), type | 0x300);
}

// What `fn` wrote to the log (standard output and error).
inline std::string logged(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

// The values of the children of `node` in document order.
inline std::vector<std::string> child_values(const Node& node) {
    std::vector<std::string> values;
    for (size_t i = 0; i < node.num_children(); ++i) values.emplace_back(node.get(i).value());
    return values;
}

// The values met walking from `node` over its siblings of the same key.
inline std::vector<std::string> same_key_values(Node node) {
    std::vector<std::string> values;
    for (; node; node = node.next_same_key()) values.emplace_back(node.value());
    return values;
}

}  // namespace simple_dom_test
