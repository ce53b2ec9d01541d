// One 1,000-entry listing page: the client's walk, which parses it and
// delivers every entry with its size and time converted, against RapidXml
// alone parsing the same page and reading the same five texts per entry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <rapidxml/rapidxml.hpp>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom.h"
#include "store/zel_client_impl.h"

namespace {

using keltan::objstore_from_keltan::ListObjectsCBParameters;
using keltan::objstore_from_keltan::ListObjectsDelegate;
using keltan::objstore_from_keltan::ZelClientImpl;

constexpr int kEntries = 1000;

// Builds the page on the first call and returns that same string from then on, so both benchmarks
// parse identical bytes and neither times the building.
const std::string& page() {
    static const std::string text = [] {
        std::string t =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bench</Name><Prefix>dir/</Prefix>"
            "<Marker></Marker><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>";
        for (int i = 0; i < kEntries; i++) {
            char entry[512];
            // The index is spread over the date fields so that every time is valid: days stay
            // within 1 to 28, which each month has. Entry 13 gets month 02, day 14, 13:13 and
            // second 31 (91 % 60). The ETag product is unsigned and wraps, and the largest size,
            // 999 * 4099 = 4094901, fits an int.
            std::snprintf(entry, sizeof(entry),
                          "<Contents><Key>dir/object-%06d.dat</Key><LastModified>2026-%02d-%02dT%02d:%02d:%02d.000Z"
                          "</LastModified><ETag>\"%032x\"</ETag><Type>Normal</Type><Size>%d</Size>"
                          "<StorageClass>Standard</StorageClass><Owner><ID>1</ID><DisplayName>1</DisplayName></Owner>"
                          "</Contents>",
                          i, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i * 2654435761u, i * 4099);
            t += entry;
        }
        t += "<NextMarker>dir/object-000999.dat</NextMarker></ListBucketResult>";
        return t;
    }();
    return text;
}

// Uses every delivered field, so the conversions can't be optimized away, and counts the entries
// for the check after the loop.
struct Sink {
    int64_t sum = 0;
    int entries = 0;
    int add(const ListObjectsCBParameters& p) {
        sum += p.size + p.mtime + static_cast<int64_t>(p.key.size() + p.etag.size() + p.type.size());
        entries++;
        return 0;
    }
};

void BM_ZelListPage_keltan(benchmark::State& state) {
    default_logger.level = ALOG_ERROR;
    const std::string& text = page();
    Sink sink;
    for (auto _ : state) {
        // The document owns and rewrites its text, as with a response body.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        // Takes the terminating null too, while parse() is given the length without it.
        std::memcpy(copy, text.data(), text.size() + 1);
        keltan::SimpleDOM::Node root = keltan::SimpleDOM::parse(
            copy, text.size(),
            keltan::SimpleDOM::XML | keltan::SimpleDOM::FLAG_FREE_TEXT_WITH_DOCUMENT |
                keltan::SimpleDOM::FLAG_FREE_TEXT_IF_PARSING_FAILED);
        if (ZelClientImpl::walk_list_results(root["ListBucketResult"], "dir/",
                                             ListObjectsDelegate::make<&Sink::add>(&sink)) < 0) {
            return state.SkipWithError("walk failed");
        }
    }
    // The sink is never reset between iterations: three of them must have delivered 3000 entries.
    if (sink.entries != kEntries * static_cast<int>(state.iterations())) state.SkipWithError("entries missing");
    benchmark::DoNotOptimize(sink.sum);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_ZelListPage_rapidxml(benchmark::State& state) {
    const std::string& text = page();
    // One buffer serves all iterations, but its content must be copied in again each time, because
    // RapidXml parses in place and writes terminators into the text.
    std::vector<char> copy(text.size() + 1);
    size_t sum = 0;
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size() + 1);
        rapidxml::xml_document<> doc;
        doc.parse<0>(copy.data());
        auto* result = doc.first_node("ListBucketResult");
        if (!result) return state.SkipWithError("parse failed");
        for (auto* e = result->first_node("Contents"); e; e = e->next_sibling("Contents")) {
            for (const char* name : {"Key", "Size", "LastModified", "ETag", "Type"}) {
                auto* field = e->first_node(name);
                // Adding the first byte makes the loop read the value itself and not only its
                // length.
                if (field) sum += field->value_size() + static_cast<unsigned char>(field->value()[0]);
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_ZelListPage_keltan);
BENCHMARK(BM_ZelListPage_rapidxml);

}  // namespace
