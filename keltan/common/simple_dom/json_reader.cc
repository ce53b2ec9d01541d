// The JSON reader: RapidJSON's SAX reader, in place, driven into JHandler,
// which turns its events into JNode records.

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <memory>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/doc_node.h"
#include "keltan/common/simple_dom/readers.h"
#include "keltan/common/simple_dom/trailer.h"

namespace keltan::SimpleDOM {

class JNode : public DocNode<JNode> {};

namespace {

// In place, stop after the root, comments, numbers kept as text, trailing
// commas. This RapidJSON has no flag for "\'" in strings: ApostropheStream
// below takes its place.
constexpr unsigned JSON_FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseCommentsFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseTrailingCommasFlag;

// Shows the escape "\'" to the reader as a plain apostrophe (consuming both
// bytes), so that it is unescaped in place like any other character. Only
// used when the trailer check saw such an escape.
class ApostropheStream : public rapidjson::InsituStringStream {
public:
    using rapidjson::InsituStringStream::GenericInsituStringStream;

    Ch Peek() const { return at_escaped_apostrophe() ? '\'' : *src_; }
    Ch Take() {
        if (at_escaped_apostrophe()) {
            src_ += 2;
            return '\'';
        }
        Ch c = *src_++;
        _in_escape = c == '\\' && !_in_escape;
        return c;
    }

private:
    // A backslash that is itself escaped ("\\") starts no escape.
    bool at_escaped_apostrophe() const { return !_in_escape && src_[0] == '\\' && src_[1] == '\''; }

    bool _in_escape = false;
};

template <typename Stream>
class JHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JHandler<Stream>> {
public:
    JHandler(DocRoot<JNode>* root, size_t size, const Stream& stream)
        : _root(root), _lists(root, size), _stream(stream) {}

    bool failed() const { return _failed; }
    // Only the root object is still open: the reader stopped at the NUL
    // that replaced its closing brace.
    bool only_root_open() const { return _open.size() == 1; }
    void close_root() { close_container(); }

    bool Null() { return add_scalar({}, NULL_VALUE); }
    bool Bool(bool b) {
        // The literal was just consumed; the value is its text.
        size_t n = b ? 4 : 5;
        return add_scalar(estring_view(_stream.src_ - n, n), BOOLEAN);
    }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
        return add_scalar(estring_view(str, length), NUMBER);
    }
    bool String(const char* str, rapidjson::SizeType length, bool) {
        return add_scalar(estring_view(str, length), STRING);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool) {
        _key = estring_view(str, length);
        return true;
    }
    bool StartObject() { return open_container(OBJECT); }
    bool EndObject(rapidjson::SizeType) { return close_container(); }
    bool StartArray() { return open_container(ARRAY); }
    bool EndArray(rapidjson::SizeType) { return close_container(); }
    // Numbers arrive as text; no other event is expected.
    bool Default() { return false; }

private:
    struct Open {
        size_t start;  // of its children in _lists
        size_t node;   // its own record in _lists; NO_NODE for the root
        bool keyed;
    };
    static constexpr size_t NO_NODE = ~size_t(0);

    bool add_scalar(estring_view value, ValueType type) {
        if (_open.empty()) return fail_not_object();
        if (!_lists.append(_key, value, type)) return fail_unpackable();
        _key = {};
        return true;
    }

    bool open_container(ValueType type) {
        if (_open.empty()) {
            if (type != OBJECT) return fail_not_object();
            _open.push_back({0, NO_NODE, true});
            return true;
        }
        if (_open.size() >= MAX_DEPTH) {
            _failed = true;
            LOG_ERROR_RETURN(EINVAL, false, "json nested deeper than ", MAX_DEPTH, " levels");
        }
        if (!_lists.append(_key, {}, type)) return fail_unpackable();
        _key = {};
        size_t node = _lists.begin_list() - 1;
        _open.push_back({node + 1, node, type == OBJECT});
        return true;
    }

    bool close_container() {
        auto open = _open.back();
        _open.pop_back();
        DocNode<JNode>& parent = open.node == NO_NODE ? *_root : _lists.at(open.node);
        _lists.end_list(open.start, parent, open.keyed);
        return true;
    }

    bool fail_not_object() {
        _failed = true;
        LOG_ERROR_RETURN(EINVAL, false, "json document is not an object");
    }
    bool fail_unpackable() {
        _failed = true;
        log_unpackable("json", _key);
        return false;
    }

    DocRoot<JNode>* _root;
    ChildLists<JNode> _lists;
    const Stream& _stream;
    std::vector<Open> _open;
    estring_view _key;
    bool _failed = false;
};

template <typename Stream>
JNode* read_json(char* text, size_t size, const JsonTrailer& trailer) {
    auto root = std::make_unique<DocRoot<JNode>>(text, size);
    Stream stream(text);
    JHandler<Stream> handler(root.get(), size, stream);
    rapidjson::Reader reader;
    auto result = reader.Parse<JSON_FLAGS>(stream, handler);
    if (handler.failed()) return nullptr;
    // The NUL where the root's "}" stood ends the document.
    bool at_trailer = result.Offset() == trailer.end && handler.only_root_open() &&
                      (result.Code() == rapidjson::kParseErrorObjectMissCommaOrCurlyBracket ||
                       result.Code() == rapidjson::kParseErrorObjectMissName);
    if (!at_trailer) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "json parsing failed with error ", int(result.Code()), " at ",
                         result.Offset(), ", origin size ", size);
    }
    handler.close_root();
    return root.release();
}

}  // namespace

NodeImpl* parse_json(char* text, size_t size, int) {
    JsonTrailer trailer;
    if (!fix_json_trail(text, size, &trailer)) return nullptr;
    if (trailer.has_escaped_apostrophe) return read_json<ApostropheStream>(text, size, trailer);
    return read_json<rapidjson::InsituStringStream>(text, size, trailer);
}

}  // namespace keltan::SimpleDOM
