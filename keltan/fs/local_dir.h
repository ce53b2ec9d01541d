#pragma once
// A directory stream over the C library's, holding one entry ahead.

#include <dirent.h>

#include "keltan/fs/filesystem.h"

namespace keltan::fs {

class LocalDIR : public DIR {
public:
    // Takes over `dir` and makes its first entry current.
    explicit LocalDIR(::DIR* dir);
    ~LocalDIR() override;
    LocalDIR(const LocalDIR&) = delete;
    LocalDIR& operator=(const LocalDIR&) = delete;

    // Always 0; the stream is forgotten only when the C library closed it.
    int closedir() override;
    // A private copy of the current entry, valid until the next get or readdir.
    dirent* get() override;
    int next() override;
    void rewinddir() override;
    void seekdir(long loc) override;
    // Where the current entry was read from: seekdir(telldir()) makes it current again.
    long telldir() override { return loc_; }

private:
    ::DIR* dir_;
    dirent* current_ = nullptr;
    long loc_ = 0;
    dirent copy_;
};

}  // namespace keltan::fs
