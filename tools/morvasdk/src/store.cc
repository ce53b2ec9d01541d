// Options objects, stores, call contexts and initialisation.

#include <sys/stat.h>

#include <fstream>

#include "sdk.h"

using namespace morvasdk;



// Builds what a client needs before file calls: options, a store that takes over their values, and
// contexts that point at the store and perhaps at an open stream. mrv_init then checks the backing
// directory and the keys, and marks the store initialised when both pass. It returns nothing, so
// its outcome is read from the context's code and message.
MRV_EXPORT mrv_options* mrv_createOptions() {
    return counted<K_OPTIONS>(new mrv_options);
}

MRV_EXPORT void mrv_freeOptions(mrv_options* options) {
    release<K_OPTIONS>(options);
}

// A null value is kept as an empty string, so the key still counts as set. Setting a key again
// replaces its value.
MRV_EXPORT void mrv_setOption(mrv_options* options, const char* key, const char* value) {
    if (options && key) options->values[key] = value ? value : "";
}

MRV_EXPORT mrv_store* mrv_createStore(mrv_options* options, const char* root_uri) {
    if (!options || !root_uri) return nullptr;
    auto* store = counted<K_STORE>(new mrv_store);
    store->root_uri = root_uri;
    // The values are copied, so options set after this point do not reach the store.
    store->options = options->values;
    if (const std::string* dir = options->find(OPT_LOCAL_DIR)) {
        // Trailing slashes are dropped but a lone "/" stays: "/data//" becomes "/data".
        store->dir = *dir;
        while (store->dir.size() > 1 && store->dir.back() == '/') store->dir.pop_back();
    }
    return store;
}

// The object itself stays until mrv_freeStore, because contexts may still point to it.
MRV_EXPORT void mrv_destroyStore(mrv_store* store) {
    if (store) store->initialised = false;
}

MRV_EXPORT void mrv_freeStore(mrv_store* store) {
    release<K_STORE>(store);
}

// Without a stream, calls that read or write through this context fail with "stream is not open".
MRV_EXPORT mrv_ctx* mrv_createHandleCtx1(mrv_store* store) {
    return counted<K_CTX>(new mrv_ctx{store, nullptr, MRV_OK, {}});
}

MRV_EXPORT mrv_ctx* mrv_createHandleCtx2(mrv_store* store, mrv_io* io) {
    return counted<K_CTX>(new mrv_ctx{store, io, MRV_OK, {}});
}

MRV_EXPORT void mrv_freeHandleCtx(mrv_ctx* ctx) {
    release<K_CTX>(ctx);
}

MRV_EXPORT int32_t mrv_getHandleCtxErrorCode(mrv_ctx* ctx) {
    return ctx ? ctx->code : MRV_INVALID;
}

MRV_EXPORT const char* mrv_getHandleCtxErrorMsg(mrv_ctx* ctx) {
    return ctx && !ctx->message.empty() ? ctx->message.c_str() : nullptr;
}

namespace {

// With a key file ("id:secret" on its first line), only that pair is accepted.
bool keys_accepted(mrv_ctx* ctx) {
    auto& o = ctx->store->options;
    auto file = o.find(OPT_KEY_FILE);
    if (file == o.end()) return true;
    std::ifstream in(file->second);
    std::string expected;
    // An empty key file ends here too, as there is no first line to read.
    if (!std::getline(in, expected)) return ctx->fail(MRV_IO, "cannot read key file " + file->second);
    // An option that was never set counts as an empty string, so with neither one set the pair
    // compared is ":".
    return expected == o[OPT_ACCESS_KEY_ID] + ":" + o[OPT_ACCESS_KEY_SECRET] ||
           ctx->fail(MRV_ACCESS_DENIED, "access key rejected");
}

}  // namespace

MRV_EXPORT void mrv_init(mrv_ctx* ctx, const char* user) {
    if (!ctx || !ctx->store || enter("mrv_init", ctx, nullptr)) return leave("mrv_init", ctx, nullptr);
    mrv_store* store = ctx->store;
    struct stat st;
    if (store->dir.empty()) {
        ctx->fail(MRV_INVALID, std::string(OPT_LOCAL_DIR) + " is not set");
    } else if (::stat(store->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ctx->fail(MRV_NOT_FOUND, "backing directory " + store->dir + " is missing");
    } else if (keys_accepted(ctx)) {
        // The user and the flag are set last, after the directory and the keys have passed.
        store->user = user ? user : "";
        store->initialised = true;
    }
    leave("mrv_init", ctx, nullptr);
}
