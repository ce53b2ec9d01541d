// SimpleDOM against the parsers it is built on: an object listing page in
// XML, and JSON from a credential document up to 1 MiB. Every case parses a
// fresh copy of the text (parsing is in place) and reads what a caller
// reads: the entries of the listing, or every member of the JSON document.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <cstring>
#include <memory>
#include <rapidxml/rapidxml.hpp>
#include <string>
#include <vector>

#include "keltan/common/simple_dom.h"

namespace {

using keltan::SimpleDOM::Node;

// Both sides free megabytes per parse. Left to its defaults, the C library
// hands that memory back to the kernel between parses or not depending on
// which case ran before, and the page faults of taking it back swamp the
// parsing; fixed thresholds keep the memory in the heap for every case.
const bool malloc_tuned = mallopt(M_MMAP_THRESHOLD, 64 << 20) && mallopt(M_TRIM_THRESHOLD, 256 << 20);

std::string listing_xml(int entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://zel.example/doc\">"
        "<Name>bucket</Name><Prefix>photos/2024/</Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
        "<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>";
    for (int i = 0; i < entries; ++i) {
        auto n = std::to_string(i);
        text += "<Contents><Key>photos/2024/img_" + n +
                ".jpg</Key><LastModified>2024-05-01T12:00:03.000Z"
                "</LastModified><ETag>&quot;5B3C1A2F9E8D7C6B5A4F3E2D1C0B" +
                n +
                "&quot;</ETag><Type>Normal</Type>"
                "<Size>" +
                std::to_string(100000 + i * 7) +
                "</Size><StorageClass>Standard</StorageClass>"
                "<Owner><ID>1234567890</ID><DisplayName>owner</DisplayName></Owner></Contents>";
    }
    text += "<NextMarker>photos/2024/img_999.jpg</NextMarker></ListBucketResult>\n";
    return text;
}

std::string credentials_json() {
    return R"({
  "Version": 1,
  "AccessKeyId": "AKIDEXAMPLEKEY0123456789",
  "SecretAccessKey": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
  "SessionToken": "FwoGZXIvYXdzEBYaDHqa0AP1Y2cDEXAMPLE/TOKEN+VALUE==",
  "Expiration": "2024-05-01T12:00:03Z"
})";
}

std::string large_json(size_t size) {
    std::string text = "{\"bucket\": \"b\", \"objects\": [";
    for (int i = 0; text.size() < size; ++i) {
        auto n = std::to_string(i);
        text += "{\"key\": \"dir/sub/object_" + n + ".dat\", \"size\": " + std::to_string(i * 4096) +
                ", \"etag\": \"9e107d9d372bb6826bd81d3542a419d6\", \"meta\": {\"owner\": \"user\\u0041\", "
                "\"public\": false, \"tags\": [\"a\", \"b\", null]}},";
    }
    text.back() = ']';
    text += "}";
    return text;
}

const std::string& json_for(int64_t size) {
    static const std::string small = credentials_json(), large = large_json(size_t(1) << 20);
    return size < 4096 ? small : large;
}

// A copy of the text for each iteration: the parsers rewrite it.
class Scratch {
public:
    explicit Scratch(const std::string& text) : _text(text), _buffer(text.size() + 1) {}
    char* fresh() {
        memcpy(_buffer.data(), _text.data(), _text.size());
        _buffer[_text.size()] = '\0';  // rapidxml and rapidjson need a terminator
        return _buffer.data();
    }
    size_t size() const { return _text.size(); }

private:
    const std::string& _text;
    std::vector<char> _buffer;
};

void BM_ParseListingXml_simpledom(benchmark::State& state) {
    static const std::string text = listing_xml(1000);
    Scratch scratch(text);
    for (auto _ : state) {
        Node root = keltan::SimpleDOM::parse(scratch.fresh(), scratch.size(), keltan::SimpleDOM::XML);
        size_t bytes = 0;
        for (auto c = root["ListBucketResult"]["Contents"]; c; c = c.next_same_key()) {
            bytes += c["Key"].value().size() + c["Size"].value().size() + c["LastModified"].value().size() +
                     c["ETag"].value().size() + c["Type"].value().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

const char* xml_text(const rapidxml::xml_node<>* parent, const char* name) {
    auto node = parent->first_node(name);
    return node ? node->value() : "";
}

void BM_ParseListingXml_rapidxml(benchmark::State& state) {
    static const std::string text = listing_xml(1000);
    Scratch scratch(text);
    for (auto _ : state) {
        auto doc = std::make_unique<rapidxml::xml_document<>>();
        doc->parse<0>(scratch.fresh());
        size_t bytes = 0;
        auto list = doc->first_node("ListBucketResult");
        for (auto c = list->first_node("Contents"); c; c = c->next_sibling("Contents")) {
            bytes += strlen(xml_text(c, "Key")) + strlen(xml_text(c, "Size")) +
                     strlen(xml_text(c, "LastModified")) + strlen(xml_text(c, "ETag")) +
                     strlen(xml_text(c, "Type"));
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

size_t visit(const Node& node) {
    size_t bytes = node.value().size();
    for (size_t i = 0; i < node.num_children(); ++i) bytes += visit(node.get(i));
    return bytes;
}

void BM_ParseJson_simpledom(benchmark::State& state) {
    const std::string& text = json_for(state.range(0));
    Scratch scratch(text);
    for (auto _ : state) {
        Node root = keltan::SimpleDOM::parse(scratch.fresh(), scratch.size(), keltan::SimpleDOM::JSON);
        benchmark::DoNotOptimize(visit(root));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

size_t visit(const rapidjson::Value& value) {
    if (value.IsObject()) {
        size_t bytes = 0;
        for (auto& m : value.GetObject()) bytes += visit(m.value);
        return bytes;
    }
    if (value.IsArray()) {
        size_t bytes = 0;
        for (auto& v : value.GetArray()) bytes += visit(v);
        return bytes;
    }
    return value.IsString() ? value.GetStringLength() : 0;
}

void BM_ParseJson_rapidjson(benchmark::State& state) {
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                               rapidjson::kParseCommentsFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseTrailingCommasFlag;
    const std::string& text = json_for(state.range(0));
    Scratch scratch(text);
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.ParseInsitu<flags>(scratch.fresh());
        benchmark::DoNotOptimize(visit(doc));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

}  // namespace

BENCHMARK(BM_ParseListingXml_simpledom);
BENCHMARK(BM_ParseListingXml_rapidxml);
BENCHMARK(BM_ParseJson_simpledom)->Arg(256)->Arg(1 << 20);
BENCHMARK(BM_ParseJson_rapidjson)->Arg(256)->Arg(1 << 20);
