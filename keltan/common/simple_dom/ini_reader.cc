// The INI reader: a line reader of our own. Entries are views into the text
// (nothing is rewritten); they are grouped into one node per section.

#include <algorithm>
#include <memory>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/doc_node.h"
#include "keltan/common/simple_dom/readers.h"

namespace keltan::SimpleDOM {

class IniNode : public DocNode<IniNode> {};

namespace {

struct Item {
    estring_view section, key, value;
};

estring_view trim(estring_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    if (first == s.npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Appends the entries of `text` to `items`; returns the number of ill-formed
// lines, which are otherwise skipped.
int do_parse_ini(estring_view text, std::vector<Item>* items) {
    estring_view section = text.substr(0, 0);  // entries before any header: the empty section
    int ill_formed = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = std::min(text.find_first_of("\r\n", pos), text.size());
        estring_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (size_t comment = line.rfind(" ;"); comment != line.npos) line = line.substr(0, comment);
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.size() >= 2 && line.back() == ']') {
                section = trim(line.substr(1, line.size() - 2));
            } else {
                LOG_DEBUG("section with no ending: ", line);
                ++ill_formed;
            }
            continue;
        }
        size_t sep = line.find_first_of("=:");
        if (sep == line.npos || sep == 0 || sep == line.size() - 1) {
            LOG_DEBUG("ill formed kv: ", line);
            ++ill_formed;
            continue;
        }
        Item item{section, trim(line.substr(0, sep)), trim(line.substr(sep + 1))};
        LOG_DEBUG("", NamedValue("section", item.section), NamedValue("key", item.key),
                  NamedValue("val", item.value));
        items->push_back(item);
    }
    return ill_formed;
}

}  // namespace

NodeImpl* parse_ini(char* text, size_t size, int) {
    std::vector<Item> items;
    int ill_formed = do_parse_ini(estring_view(text, size), &items);
    if (items.empty() && ill_formed) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "ini_parse_string_length() failed: ", -ill_formed);
    }
    // Grouped by section; entries of one section keep their order in the file.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.section < b.section; });

    auto root = std::make_unique<DocRoot<IniNode>>(text, size);
    ChildLists<IniNode> lists(root.get(), size);
    for (auto run = items.begin(); run != items.end();) {
        auto run_end =
            std::find_if(run, items.end(), [&](const Item& i) { return i.section != run->section; });
        if (!lists.append(run->section, {})) return log_unpackable("ini", run->section), nullptr;
        size_t section = lists.begin_list() - 1;
        for (; run != run_end; ++run) {
            if (!lists.append(run->key, run->value)) return log_unpackable("ini", run->key), nullptr;
        }
        lists.end_list(section + 1, lists.at(section), true);
    }
    lists.end_list(0, *root, true);
    return root.release();
}

}  // namespace keltan::SimpleDOM
