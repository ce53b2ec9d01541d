#pragma once
// The binding of MorvaSDK: one function pointer per entry point, named after
// it without the mrv_ prefix (MorvaSDK::open holds mrv_open), null until
// load() has bound them. The program is not linked against the library, so
// an object-store mount runs without it.

#include <string>
#include <vector>

#include "store/mrv_sdk_api.h"

namespace MorvaSDK {

#define MRV_DECLARE_BINDING(name, result, params) extern result(*name) params;
MRV_SDK_ENTRY_POINTS(MRV_DECLARE_BINDING)
#undef MRV_DECLARE_BINDING

// Loads the library and binds every entry point, once per process; later
// calls, from any thread, give the first call's result. No entry point may be
// called unless this returned true.
bool load();

// Where the library is looked for before the loader's usual places: the
// program's own directory, then fixed system directories.
std::vector<std::string> library_search_dirs();

// The outcome of looking for the library in a list of directories.
struct LibrarySearch {
    enum Result { ABSENT, FOUND, REFUSED } result = ABSENT;
    // FOUND: the absolute path to open. REFUSED: why the first file found
    // may not be loaded.
    std::string text;
};

// The first directory of dirs that holds `name` decides: the file is FOUND
// when it, its real location and their directories are owned by root or by
// this process's user and not writable by group or others, else REFUSED.
LibrarySearch find_trusted_library(const std::vector<std::string>& dirs, const std::string& name);

}  // namespace MorvaSDK
