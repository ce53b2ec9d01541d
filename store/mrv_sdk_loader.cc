/*
 * Finds the SDK library, opens it and fills one function pointer per entry point. load() runs
 * load_once() a single time; that searches a list of directories, opens the file found there, or
 * the bare library name when no directory has it, and then binds the symbols. A file that fails
 * the ownership and mode checks ends the attempt, with no fallback to a later directory. The
 * pointers are plain globals, so callers must have seen load() return true before using them.
 */
#include "store/mrv_sdk_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "src/common/zelfs_log.h"

namespace MorvaSDK {

#define MRV_DEFINE_BINDING(name, result, params) result(*name) params = nullptr;
MRV_SDK_ENTRY_POINTS(MRV_DEFINE_BINDING)
#undef MRV_DEFINE_BINDING

namespace {

// Why a path may not be trusted, or empty when it may.
std::string distrust(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return path + " cannot be checked";
    // The effective user id counts, not the real one, so for a set-user-id program the file's
    // owner is compared with the user it acts as.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return path + " is owned by uid " + std::to_string(st.st_uid);
    }
    // Mode 0755 passes; 0775 has the group write bit and is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by group or others";
    return {};
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/usr/lib/x.so" gives "/usr/lib". For "/x.so" the slash is at 0, where substr would give an
    // empty string, so "/" is returned by hand.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool bind_all(void* library) {
// Stops at the first missing symbol and leaves the earlier pointers set, so a non-null pointer
// does not prove that loading succeeded.
#define MRV_BIND(name, result, params)                                                    \
    name = reinterpret_cast<result(*) params>(dlsym(library, "mrv_" #name));              \
    if (name == nullptr) {                                                                \
        ZLOG_ERROR("dlsym failed for mrv_" #name);                                        \
        return false;                                                                     \
    }
    MRV_SDK_ENTRY_POINTS(MRV_BIND)
#undef MRV_BIND
    return true;
}

bool load_once() {
    const LibrarySearch search = find_trusted_library(library_search_dirs(), MRV_SDK_LIBRARY_NAME);
    if (search.result == LibrarySearch::REFUSED) {
        ZLOG_ERROR("dlopen libmorvasdk_c.so.6 failed: ", search.text);
        return false;
    }
    // When no directory had the file, the bare name is used; without a slash in it, dlopen
    // searches its own usual places. The string made for that case lives as long as this
    // reference.
    const std::string& target = search.result == LibrarySearch::FOUND ? search.text : MRV_SDK_LIBRARY_NAME;
    // Never closed: the bound addresses stay valid for the life of the process.
    void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char* why = dlerror();
        ZLOG_ERROR("dlopen libmorvasdk_c.so.6 failed: ", why ? why : "");
        return false;
    }
    if (!bind_all(library)) return false;
    ZLOG_INFO("MorvaSDK loaded successfully via dlopen");
    return true;
}

}  // namespace

std::vector<std::string> library_search_dirs() {
    std::vector<std::string> dirs;
    char exe[PATH_MAX];
    // readlink writes no closing NUL, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) dirs.push_back(dir_of(std::string(exe, size_t(n))));
    for (const char* d : {"/usr/local/lib64/zelfs2", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/lib64"}) {
        dirs.push_back(d);
    }
    return dirs;
}

LibrarySearch find_trusted_library(const std::vector<std::string>& dirs, const std::string& name) {
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + name;
        if (::access(path.c_str(), F_OK) != 0) continue;
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real) == nullptr) return {LibrarySearch::REFUSED, path + " cannot be resolved"};
        // stat() follows links, so a link in `dir` is judged by the file it leads to, and the
        // directory of that real file is checked as well.
        for (const std::string& p : {dir, std::string(real), dir_of(real)}) {
            std::string why = distrust(p);
            if (!why.empty()) return {LibrarySearch::REFUSED, std::move(why)};
        }
        // Returns the resolved path, so dlopen is given the file that was checked and not the link
        // to it.
        return {LibrarySearch::FOUND, real};
    }
    return {};
}

bool load() {
    static std::once_flag once;
    static bool loaded = false;
    // Threads arriving during the first call wait for it to finish, so they read the final
    // `loaded`. A failure is kept too and not tried again.
    std::call_once(once, [] { loaded = load_once(); });
    return loaded;
}

}  // namespace MorvaSDK
