/*
 * Turns file system paths into object keys, answers attribute queries and probes or creates the
 * bucket through the service's client. A path becomes a key, the client call runs measured, and a
 * failure is converted to -errno from the thread's errno, which must not change in between. An
 * attribute query tries the object itself first and lists keys below the directory key only when
 * that object is missing, since a directory may have no object of its own.
 */
#include "store/zel_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/zel_authenticators.h"
#include "store/zel_store_call.h"

namespace ZelFileSystem {

using keltan::objstore_from_keltan::CredentialParameters;
using keltan::objstore_from_keltan::ObjectMeta;
using zel_store::call_result;
using zel_store::failure_result;

namespace zel_store {

int failure_result() {
    // Copied before the logging below, which may itself change errno.
    const int e = errno;
    if (e == 0) {
        ZLOG_WARN("Got unexpected errno 0");
        return -EFAULT;
    }
    return -e;
}

}  // namespace zel_store

ZelStore* new_zel_store(const char* access_key_id, const char* access_key_secret, const ObjStoreOptions& options) {
    CredentialParameters credentials{access_key_id, access_key_secret, ""};
    auto* authenticator = keltan::objstore_from_keltan::new_basic_zel_authenticator(std::move(credentials));
    if (options.use_auth_cache) {
        authenticator = keltan::objstore_from_keltan::new_cached_zel_authenticator(authenticator, 60);
    }
    return new ZelStore(options, authenticator);
}

// The client is built from options_, not from the argument; this works because options_ is
// declared before client_ and so is initialized first.
ZelStore::ZelStore(const ObjStoreOptions& options, Authenticator* authenticator)
    : options_(options), client_(keltan::objstore_from_keltan::new_zel_client(options_, authenticator)) {}

ZelStore::~ZelStore() = default;

void ZelStore::set_credentials(CredentialParameters&& credentials) {
    client_->set_credentials(std::move(credentials));
}

// The path must start with "/": without a prefix that character is dropped unchecked, and an empty
// path makes substr throw. "/a/b" becomes "a/b", or "data/a/b" under the prefix "data".
std::string ZelStore::object_key(std::string_view path) const {
    if (options_.bucket_prefix.empty()) return std::string(path.substr(1));
    std::string key;
    key.reserve(options_.bucket_prefix.size() + path.size());
    return key.append(options_.bucket_prefix).append(path);
}

// Under the prefix "data", "/a/b" and "/a/b/" both give "data/a/b/", and "/" gives "data/". The
// final "/" keeps a sibling such as "data/a/bc" from matching.
std::string ZelStore::dir_key(std::string_view path) const {
    std::string key;
    key.reserve(options_.bucket_prefix.size() + path.size() + 1);
    if (!options_.bucket_prefix.empty()) key.append(options_.bucket_prefix).append(1, '/');
    key.append(path.substr(1));
    if (!path.ends_with('/')) key.append(1, '/');
    return key;
}

int ZelStore::head_object(std::string_view path, ObjectHeaderMeta& meta) {
    return call_result(ZEL_STORE_CALL("zel_head_object", client_->head_object(object_key(path), meta)));
}

int ZelStore::check_bucket(bool may_create) {
    const std::string prefix = options_.bucket_prefix.empty() ? std::string() : options_.bucket_prefix + "/";
    auto accept = [](const ListObjectsCBParameters&) { return 0; };
    std::string marker;
    // The non-null marker limits the probe to a single page of one key; the position left in it is
    // not used.
    int r = zel_list_objects(prefix, TempDelegate<int, const ListObjectsCBParameters&>(accept), false, 1, &marker);
    ZELFS_FAULT_POINT(FI_Check_Bucket_List_Not_Found, [&] { r = -ENOENT; });
    // Any other answer, success included, tells whether the bucket serves
    // these credentials, whatever the prefix holds.
    if (r != -ENOENT) return r;
    if (!options_.auto_create_bucket || !may_create) {
        ZLOG_ERROR("bucket ` not found", options_.bucket);
        return -ENOENT;
    }

    ZLOG_INFO("bucket ` not found, auto creating (agentic_bucket=`)", options_.bucket, options_.agentic_bucket);
    r = call_result(ZEL_STORE_CALL("zel_put_bucket", client_->put_bucket(options_.agentic_bucket)));
    // The service's conflict answer: the bucket exists by now.
    if (r == 0 || r == -EOPNOTSUPP) return 0;
    ZLOG_ERROR("failed to auto create bucket `, error `", options_.bucket, r);
    return r;
}

// Only -ENOENT leads to the directory probe, so a failed request is not taken for a missing file.
// A directory answer leaves etag untouched.
int ZelStore::stat(std::string_view path, struct stat* st, std::string* etag) {
    const int r = zel_stat_file(path, st, etag);
    return r == -ENOENT ? zel_stat_dir(path, st) : r;
}

int ZelStore::zel_stat_file(std::string_view path, struct stat* st, std::string* etag) {
    ObjectMeta meta;
    if (ZEL_STORE_CALL("zel_get_object_meta", client_->get_object_meta(object_key(path), meta)) < 0) {
        return failure_result();
    }
    // Both st and etag may be null, and they are written only after the request succeeded.
    if (st) {
        st->st_size = meta.size;
        st->st_mtim.tv_sec = meta.mtime;
        st->st_atim = st->st_mtim;
        st->st_ctim = st->st_mtim;
        if (path.ends_with('/')) {
            st->st_mode = S_IFDIR | 0755;
        } else if (options_.enable_symlink && meta.type == "Symlink") {
            st->st_mode = S_IFLNK | 0777;
            st->st_size = shown_link_size(
                path, off_t(symlink_size_with_root_backtrack(meta.size, zel_store::link_depth(path))));
        } else {
            st->st_mode = S_IFREG | 0755;
        }
    }
    if (etag) *etag = meta.etag;
    return 0;
}

int ZelStore::zel_stat_dir(std::string_view path, struct stat* st) {
    const std::string key = dir_key(path);
    bool found = false;
    // Any key under the directory key, its own object included, makes it a directory.
    auto first_key = [&found](const ListObjectsCBParameters&) {
        found = true;
        // Returning -1 ends the listing at the first key, and the errno set here becomes its
        // result. Afterwards found, not r, tells this stop from a real failure.
        errno = EINTR;
        return -1;
    };
    int r = list_growing_pages(key, TempDelegate<int, const ListObjectsCBParameters&>(first_key), 1);
    if (r == 0) r = -ENOENT;
    if (!found) return r;
    if (st) {
        st->st_mode = S_IFDIR | 0755;
        st->st_size = 0;
    }
    return 0;
}

// A stored target "data/x/y" of 8 bytes under the prefix "data" at depth 2 gives 8 + 6 - 4 - 1 =
// 9, the length of "../../x/y".
uint64_t ZelStore::symlink_size_with_root_backtrack(uint64_t stored_size, int depth) const {
    const uint64_t prefix_len = options_.bucket_prefix.size();
    const uint64_t backtrack = 3 * uint64_t(depth);
    if (prefix_len == 0) return stored_size + backtrack;
    // A size that cannot hold the prefix and its "/" is returned unchanged; at depth 0 the
    // subtraction would wrap around.
    if (stored_size > prefix_len) return stored_size + backtrack - prefix_len - 1;
    return stored_size;
}

}  // namespace ZelFileSystem
