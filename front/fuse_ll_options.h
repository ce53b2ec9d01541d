#pragma once
// The FUSE bridge's own settings; start-up fills a whole record from the
// mount options and hands it over before the session exists.

#include <cstdint>

struct FuseLLOptions {
    uint64_t attr_timeout = 60;      // seconds the kernel may cache attributes
    uint64_t entry_timeout = 60;     // seconds the kernel may cache a found name
    uint64_t negative_timeout = 0;   // non-zero: a missing name is cached this long
    int32_t readdirplus_mode = 1;    // 0 off, 1 always, 2 the kernel's adaptive choice
    bool ignore_fsync = true;        // fsync is answered without the file system
    bool async_upload = false;       // flush is answered at once; release uploads
    bool enable_flock = false;       // flock locks stay with the file system
};
