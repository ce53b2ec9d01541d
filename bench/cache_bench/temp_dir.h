#pragma once
// Directories under /tmp for the cases of this binary, removed with all they
// hold when the process exits.

#include <ftw.h>
#include <stdlib.h>

#include <string>
#include <vector>

inline std::string temp_dir_removed_at_exit(const char* prefix) {
    static std::vector<std::string> dirs;
    if (dirs.empty()) {
        atexit([] {
            for (const std::string& d : dirs) {
                nftw(
                    d.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
                    FTW_DEPTH | FTW_PHYS);
            }
        });
    }
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    dirs.emplace_back(mkdtemp(tmpl.data()));
    return dirs.back();
}
