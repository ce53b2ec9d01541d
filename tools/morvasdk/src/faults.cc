// Faults switched on through a control file (re-read whenever it changes, so
// a running mount in another process can be steered) and the call log.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sdk.h"

namespace morvasdk {
namespace {

// "VERB ENTRY COUNT ARG PREFIX MESSAGE...": the next COUNT calls of ENTRY
// (mrv_ name) on keys under PREFIX ("-" for any) meet the fault VERB with
// its argument (for "fail": the code, with MESSAGE).
struct Rule {
    std::string verb;
    std::string entry_point;
    int remaining;
    std::string arg;
    std::string prefix;
    std::string message;
};

struct Faults {
    std::vector<Rule> rules;
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
};

Faults& faults() {
    static Faults f;
    return f;
}

// Re-reads the control file when it was replaced or its time stamp or size changed.
void refresh(const char* control) {
    struct stat st;
    Faults& f = faults();
    if (::stat(control, &st) != 0) {
        f.rules.clear();
        f.size = -1;
        return;
    }
    if (st.st_ino == f.inode && st.st_size == f.size && st.st_mtim.tv_sec == f.mtime.tv_sec &&
        st.st_mtim.tv_nsec == f.mtime.tv_nsec) {
        return;
    }
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.rules.clear();
    std::ifstream in(control);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Rule r;
        if (!(words >> r.verb >> r.entry_point >> r.remaining >> r.arg >> r.prefix)) continue;
        if (r.prefix == "-") r.prefix.clear();
        std::getline(words >> std::ws, r.message);
        f.rules.push_back(std::move(r));
    }
}

std::string key_of(mrv_ctx* ctx, const char* path) {
    if (path == nullptr) return {};
    std::string p(path);
    if (ctx && ctx->store && p.compare(0, ctx->store->root_uri.size(), ctx->store->root_uri) == 0) {
        return p.substr(ctx->store->root_uri.size());
    }
    return p;
}

// The armed rule of this verb for the call, its count consumed; null when none.
const Rule* take(const char* verb, const char* entry_point, mrv_ctx* ctx, const char* path) {
    const char* control = getenv("MORVASDK_CONTROL");
    if (control == nullptr) return nullptr;
    refresh(control);
    const std::string key = key_of(ctx, path);
    for (Rule& r : faults().rules) {
        if (r.remaining <= 0 || r.verb != verb || r.entry_point != entry_point) continue;
        if (!r.prefix.empty() && key.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        --r.remaining;
        return &r;
    }
    return nullptr;
}

}  // namespace

bool enter(const char* entry_point, mrv_ctx* ctx, const char* path) {
    std::lock_guard<std::mutex> lock(meta_mutex());
    const Rule* r = take("fail", entry_point, ctx, path);
    if (r == nullptr) return false;
    ctx->fail(int32_t(strtol(r->arg.c_str(), nullptr, 10)), r->message);
    return true;
}

bool take_fault(const char* verb, const char* entry_point, mrv_ctx* ctx, const char* path, std::string* arg) {
    std::lock_guard<std::mutex> lock(meta_mutex());
    const Rule* r = take(verb, entry_point, ctx, path);
    if (r == nullptr) return false;
    *arg = r->arg;
    return true;
}

void leave(const char* entry_point, mrv_ctx* ctx, const char* path) {
    const char* log = getenv("MORVASDK_CALL_LOG");
    if (log == nullptr) return;
    std::lock_guard<std::mutex> lock(meta_mutex());
    if (FILE* f = fopen(log, "a")) {
        fprintf(f, "%s %s %d\n", entry_point, path ? path : "-", ctx ? ctx->code : 0);
        fclose(f);
    }
}

}  // namespace morvasdk
