// The YAML reader, over yaml-cpp's event parser. yaml-cpp hands out its
// scalars as copies, so the reader writes each filtered scalar back into
// the text, packed from its start, and the nodes keep offsets into the text
// like those of the other formats. Writing never overtakes what yaml-cpp
// has already read (a filtered scalar is no longer than its source, and the
// rare escapes that grow are caught).

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/doc_node.h"
#include "keltan/common/simple_dom/readers.h"

namespace keltan::SimpleDOM {

class YAMLNode : public DocNode<YAMLNode> {};

namespace {

// The text as an input stream, without a copy; it tells how far it was read.
class TextBuffer : public std::streambuf {
public:
    TextBuffer(char* text, size_t size) { setg(text, text, text + size); }
    size_t consumed() const { return gptr() - eback(); }
    size_t size() const { return egptr() - eback(); }
};

[[noreturn]] void fail(const std::string& message) {
    LOG_ERROR("yaml parsing failed with ", message);
    throw std::runtime_error("yaml parsing failed");
}

class YamlHandler : public YAML::EventHandler {
public:
    YamlHandler(DocRoot<YAMLNode>* root, char* text, const TextBuffer& buffer)
        : _root(root), _text(text), _buffer(buffer), _lists(root, buffer.size()) {}

    // One document gives the root its top node's children; a stream of
    // several gives the root one child per document.
    void finish() {
        if (_documents == 1 && _lists.begin_list() == 1) {
            _root->take_children(&_lists.at(0));  // the document's own record goes with _lists
        } else {
            _lists.end_list(0, *_root, false);
        }
    }

    void OnDocumentStart(const YAML::Mark&) override { ++_documents; }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t) override { on_scalar({}); }
    // Aliases are not resolved: the node's value is the alias as written.
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        std::string name = anchor > 0 && anchor <= _anchors.size() ? _anchors[anchor - 1] : "";
        on_scalar(store("*" + name));
    }
    void OnAnchor(const YAML::Mark&, const std::string& name) override { _anchors.push_back(name); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
        on_scalar(store(value));
    }

    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open(false);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open(true);
    }
    void OnMapEnd() override { close(); }

private:
    struct Open {
        size_t start;  // of its children in _lists
        size_t node;   // its own record in _lists
        bool is_map;
        bool want_key;  // a map's next scalar is a key
    };

    // Writes a filtered scalar into the text after the previous one.
    estring_view store(const std::string& value) {
        if (_written + value.size() > _buffer.consumed()) fail("a scalar longer than its source text");
        memcpy(_text + _written, value.data(), value.size());
        estring_view stored(_text + _written, value.size());
        _written += value.size();
        return stored;
    }

    void on_scalar(estring_view value) {
        if (!_open.empty() && _open.back().want_key) {
            _key = value;
            _open.back().want_key = false;
            return;
        }
        append(value);
        if (!_open.empty() && _open.back().is_map) _open.back().want_key = true;
    }

    void open(bool is_map) {
        if (!_open.empty() && _open.back().want_key) fail("a mapping key that is not a scalar");
        if (_open.size() >= MAX_DEPTH) fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
        append({});
        size_t node = _lists.begin_list() - 1;
        _open.push_back({node + 1, node, is_map, is_map});
    }

    void close() {
        auto open = _open.back();
        _open.pop_back();
        _lists.end_list(open.start, _lists.at(open.node), open.is_map);
        if (!_open.empty() && _open.back().is_map) _open.back().want_key = true;
    }

    void append(estring_view value) {
        // Every node takes at least a byte of text; a parser that goes on
        // producing nodes is stuck (some broken inputs make yaml-cpp
        // repeat empty nodes forever).
        if (++_nodes > 2 * _buffer.size() + 16) fail("more nodes than the text can hold");
        if (!_lists.append(_key, value)) {
            log_unpackable("yaml", _key);
            throw std::runtime_error("yaml parsing failed");
        }
        _key = {};
    }

    DocRoot<YAMLNode>* _root;
    char* _text;
    const TextBuffer& _buffer;
    ChildLists<YAMLNode> _lists;
    std::vector<Open> _open;
    std::vector<std::string> _anchors;
    estring_view _key;
    size_t _written = 0;
    size_t _nodes = 0;
    int _documents = 0;
};

}  // namespace

NodeImpl* parse_yaml(char* text, size_t size, int) {
    auto root = std::make_unique<DocRoot<YAMLNode>>(text, size);
    TextBuffer buffer(text, size);
    std::istream input(&buffer);
    YamlHandler handler(root.get(), text, buffer);
    try {
        YAML::Parser parser(input);
        while (parser.HandleNextDocument(handler)) {
        }
    } catch (const YAML::Exception& e) {
        fail(e.what());
    }
    handler.finish();
    return root.release();
}

}  // namespace keltan::SimpleDOM
