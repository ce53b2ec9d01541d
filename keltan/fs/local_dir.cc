/*
 * Drives the look-ahead stream: next() reads an entry from the C library, get() copies it out, and
 * rewinddir() and seekdir() reposition the stream and then refill the current entry.
 */
#include "keltan/fs/local_dir.h"

#include <cstring>

namespace keltan::fs {

LocalDIR::LocalDIR(::DIR* dir) : dir_(dir) {
    next();
}

LocalDIR::~LocalDIR() {
    if (dir_) ::closedir(dir_);
}

int LocalDIR::closedir() {
    if (!dir_) return 0;
    // The held entry lives in the C library's stream: keep it past the close.
    if (current_ && current_ != &copy_) get();
    if (::closedir(dir_) == 0) {
        dir_ = nullptr;
        if (current_) current_ = &copy_;
    }
    return 0;
}

dirent* LocalDIR::get() {
    if (!current_) return nullptr;
    if (current_ != &copy_) {
        // A record can be shorter than a dirent, so copying the full size could read past the
        // library's buffer.
        size_t len = current_->d_reclen < sizeof(copy_) ? current_->d_reclen : sizeof(copy_);
        memcpy(&copy_, current_, len);
    }
    return &copy_;
}

int LocalDIR::next() {
    if (!dir_) return current_ ? 1 : 0;
    // Taken before readdir() advances, so it names the entry about to be read.
    loc_ = ::telldir(dir_);
    current_ = ::readdir(dir_);
    return current_ ? 1 : 0;
}

void LocalDIR::rewinddir() {
    if (!dir_) return;
    ::rewinddir(dir_);
    next();
}

void LocalDIR::seekdir(long loc) {
    if (!dir_) return;
    ::seekdir(dir_, loc);
    next();
}

}  // namespace keltan::fs
