#pragma once
// A file system in random-write mode over the emulator, staging in a
// temporary directory with chunks of 1 MiB and parts of 2 MiB, driven through
// its own open, write and read as the FUSE bridge drives it.

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/bytes_of_pieces.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem::testing {

class RandomWriteFsTest : public ZelsimKeltanFsTest {
protected:
    static constexpr uint64_t kRoot = 1;
    static constexpr uint64_t MiB = 1 << 20;

    // Direct readers; attributes kept for attr_timeout seconds.
    ZelFsOptions rw_options(uint64_t attr_timeout = 60) {
        ZelFsOptions o;
        o.temp_dir = staging.path();
        o.random_write_chunk_size = MiB;
        o.upload_buffer_size = 2 * MiB;
        o.temp_dir_free_bytes = 0;
        o.prefetch_concurrency = 0;
        o.upload_concurrency = 4;
        o.attr_timeout = attr_timeout;
        return o;
    }
    TreeFs& make(uint64_t attr_timeout = 60) { return make_fs(rw_options(attr_timeout)); }
    uint64_t open(TreeFs& fs, uint64_t ino, int flags = O_WRONLY) {
        uint64_t fh = 0;
        bool keep = false;
        EXPECT_EQ(fs.open(ino, flags, &fh, &keep), 0);
        return fh;
    }
    static ssize_t write(TreeFs& fs, uint64_t ino, uint64_t fh, const std::string& data, off_t off) {
        return fs.write(ino, fh, data.data(), data.size(), off);
    }
    // The bytes a read hands the kernel, or "<error N>".
    static std::string read(TreeFs& fs, uint64_t ino, uint64_t fh, size_t size, off_t off) {
        std::string got;
        auto reply = [&](const iovec* pieces, int n) { got = testing::bytes_of(pieces, n); };
        const ssize_t r = fs.read(ino, fh, size, off, IFileSystemFuseLL::ReadReply(reply));
        if (r < 0) return "<error " + std::to_string(r) + ">";
        return got;
    }
    static FileInode* inode(TreeFs& fs, uint64_t ino) { return static_cast<FileInode*>(fs.find(ino)); }
    // Top-level keys of the bucket that begin with prefix, listed through fs.
    static std::vector<std::string> keys_with(TreeFs& fs, const std::string& prefix) {
        std::vector<ObjDirent> page;
        std::string marker;
        EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->list_dir("/", page, &marker); }), 0);
        std::vector<std::string> out;
        for (const auto& e : page) {
            const std::string name(e.name, e.name_len);
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        }
        return out;
    }

    TempDir staging;
};

}  // namespace ZelFileSystem::testing
