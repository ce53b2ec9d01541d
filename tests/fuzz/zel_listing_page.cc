// Feeds arbitrary text, as one page of a directory listing answered by the
// service, to the listing parser and to the step that turns its entries into
// the directory's entries, as the mount lists a directory. The first byte
// picks the directory (the bucket's root, h1 in the bucket, or h1 under a
// bucket prefix). Whatever the page says, every entry that comes out was
// listed under the directory's key and is named by the rest of that key, has
// a name a directory can hold, and comes once.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom.h"
#include "src/common/zelfs_log.h"
#include "src/fs/objects_over_prefixes.h"
#include "store/zel_client_impl.h"
#include "store/zel_store.h"
#include "store/zel_store_call.h"

using keltan::objstore_from_keltan::ListObjectsCBParameters;
using keltan::objstore_from_keltan::ListObjectsDelegate;
using keltan::objstore_from_keltan::ZelClientImpl;
using ZelFileSystem::ObjDirent;
using ZelFileSystem::ZelStore;

namespace {

void require(bool holds) {
    if (!holds) abort();
}

ZelStore* store_with_prefix(const char* bucket_prefix) {
    ZelFileSystem::ObjStoreOptions options;
    options.endpoint = "http://zel.test";
    options.bucket = "b";
    options.bucket_prefix = bucket_prefix;
    options.enable_symlink = true;
    return ZelFileSystem::new_zel_store("id", "secret", options);
}

// The directory listed and the entries its page makes.
struct Listing {
    ZelStore* store;
    std::string key;
    int depth;
    std::vector<ObjDirent> entries;

    int add(const ListObjectsCBParameters& p) {
        require(p.key.starts_with(key));
        const size_t before = entries.size();
        store->add_listed_entry(p, key, depth, entries);
        if (entries.size() == before) return 0;
        require(entries.size() == before + 1);
        std::string_view name = p.key.substr(key.size());
        if (p.is_common_prefix && name.ends_with('/')) name.remove_suffix(1);
        const ObjDirent& e = entries.back();
        require(std::string_view(e.name, e.name_len) == name);
        return 0;
    }
};

// A name a directory can hold, with the NUL its entry keeps behind it.
void require_file_name(const ObjDirent& e) {
    const std::string_view name(e.name, e.name_len);
    require(!name.empty() && name != "." && name != ".." && name.size() <= ObjDirent::MAX_NAME_LEN);
    require(name.find('/') == name.npos && name.find('\0') == name.npos && e.name[e.name_len] == '\0');
    require(e.type == DT_DIR || e.type == DT_REG || e.type == DT_LNK);
    require(e.size >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Most pages are refused or leave entries out, each with a line.
    zelfs_logger.level = ALOG_FATAL;
    log_output_level = ALOG_FATAL;
    static ZelStore* const plain = store_with_prefix("");
    static ZelStore* const prefixed = store_with_prefix("p/q");
    if (size < 2) return 0;
    const uint8_t pick = data[0] % 3;
    Listing listing{pick == 2 ? prefixed : plain, "", 0, {}};
    const std::string path = pick == 0 ? "/" : "/h1";
    listing.key = listing.store->dir_key(path);
    listing.depth = ZelFileSystem::zel_store::entries_depth(path);

    // An exact-size heap copy, so that a read past the page is caught.
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    const keltan::SimpleDOM::Node root =
        keltan::SimpleDOM::parse(text, size - 1,
                                 keltan::SimpleDOM::XML | keltan::SimpleDOM::FLAG_FREE_TEXT_WITH_DOCUMENT |
                                     keltan::SimpleDOM::FLAG_FREE_TEXT_IF_PARSING_FAILED);
    if (!root) return 0;
    ZelClientImpl::walk_list_results(root["ListBucketResult"], listing.key,
                                     ListObjectsDelegate::make<&Listing::add>(&listing));

    ZelFileSystem::ObjectsOverPrefixes().filter(listing.entries);
    std::unordered_set<std::string_view> names;
    for (const ObjDirent& e : listing.entries) {
        require_file_name(e);
        require(names.insert(std::string_view(e.name, e.name_len)).second);
    }
    return 0;
}
