// The XML reader: RapidXml parses the text in place (references decoded,
// names and values terminated), then XMLNode records are built from its
// tree. Only elements become nodes; an element's value is its first run of
// character data that is not only white space.

#include <memory>
#include <rapidxml/rapidxml.hpp>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/doc_node.h"
#include "keltan/common/simple_dom/readers.h"
#include "keltan/common/simple_dom/trailer.h"

namespace keltan::SimpleDOM {

class XMLNode : public DocNode<XMLNode> {
public:
    using DocNode::get;
    const NodeImpl* get(estring_view key) const override {
        if (key == ATTRIBUTES_KEY) return _attributes;
        return DocNode::get(key);
    }

    // The key that reaches an element's attributes node.
    static constexpr estring_view ATTRIBUTES_KEY = "__attributes__";

    // A node without key or value whose children are the attributes; it
    // lives in the document's arena like the child arrays.
    XMLNode* _attributes = nullptr;
};

namespace {

using XmlElement = rapidxml::xml_node<char>;

estring_view name_of(const rapidxml::xml_base<char>* item) {
    return {item->name(), item->name_size()};
}

bool is_blank(estring_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// The first run of character data directly inside `element` that is not
// only white space, wherever it stands among the child elements.
estring_view text_of(const XmlElement* element) {
    for (auto item = element->first_node(); item; item = item->next_sibling()) {
        if (item->type() != rapidxml::node_data && item->type() != rapidxml::node_cdata) continue;
        estring_view text(item->value(), item->value_size());
        if (!is_blank(text)) return text;
    }
    return {};
}

class XmlBuilder {
public:
    XmlBuilder(DocRoot<XMLNode>* root, size_t size) : _root(root), _lists(root, size) {}

    // Builds the children of `element` into the record at `self` (NO_NODE:
    // the root).
    bool build(const XmlElement* element, size_t self = NO_NODE, int depth = 0) {
        if (depth > MAX_DEPTH) {
            LOG_ERROR_RETURN(EINVAL, false, "xml elements nested deeper than ", MAX_DEPTH, " levels");
        }
        size_t start = _lists.begin_list();
        for (auto child = element->first_node(); child; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element || child->name_size() == 0) continue;
            if (!_lists.append(name_of(child), text_of(child))) return fail_unpackable(name_of(child));
            size_t node = _lists.begin_list() - 1;
            if (child->first_attribute() && !build_attributes(child, node)) return false;
            if (!build(child, node, depth + 1)) return false;
        }
        _lists.end_list(start, self == NO_NODE ? *_root : _lists.at(self), true);
        return true;
    }

private:
    static constexpr size_t NO_NODE = ~size_t(0);

    bool build_attributes(const XmlElement* element, size_t node) {
        auto attributes = new (_lists.arena().allocate(sizeof(XMLNode))) XMLNode();
        attributes->init_detached(_root);
        size_t start = _lists.begin_list();
        for (auto a = element->first_attribute(); a; a = a->next_attribute()) {
            if (!_lists.append(name_of(a), {a->value(), a->value_size()})) return fail_unpackable(name_of(a));
        }
        _lists.end_list(start, *attributes, true);
        _lists.at(node)._attributes = attributes;
        return true;
    }

    static bool fail_unpackable(estring_view name) {
        log_unpackable("xml", name);
        return false;
    }

    DocRoot<XMLNode>* _root;
    ChildLists<XMLNode> _lists;
};

}  // namespace

NodeImpl* parse_xml(char* text, size_t size, int) {
    XmlTrailer trailer;
    if (!fix_xml_trail(text, size, &trailer)) return nullptr;
    // The document holds a 64 KiB pool: too large for a thread's stack.
    auto doc = std::make_unique<rapidxml::xml_document<char>>();
    doc->parse<0>(text);
    auto root = std::make_unique<DocRoot<XMLNode>>(text, size);
    if (!XmlBuilder(root.get(), size).build(doc.get())) return nullptr;
    return root.release();
}

}  // namespace keltan::SimpleDOM
