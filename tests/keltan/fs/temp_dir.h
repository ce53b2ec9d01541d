#pragma once
// A fresh directory under /tmp for one test, removed with everything in it.

#include <ftw.h>
#include <stdlib.h>

#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/keltan_fs_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
