#pragma once
// The writers that store a file written from front to back, against zelsim:
// a file system with small upload buffers, objects put behind its back, the
// requests each write causes in one word each, and writes cut as the kernel
// cuts them.

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "src/fs/write/zel_writer.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem::testing {

inline constexpr uint64_t MiB = 1 << 20;

// One entry of `size` bytes read from fd.
inline fuse_bufvec fd_vector(int fd, size_t size) {
    fuse_bufvec vec = FUSE_BUFVEC_INIT(size);
    vec.buf[0].flags = FUSE_BUF_IS_FD;
    vec.buf[0].fd = fd;
    return vec;
}

class SeqWriterTest : public ZelsimKeltanFsTest {
protected:
    // The file system with upload buffers of b bytes; o gives the rest. It
    // reads straight from the store unless `cached`.
    void make(uint64_t b, bool crc = true, ZelFsOptions o = {}, bool cached = false) {
        o.upload_buffer_size = b;
        if (!cached) o.prefetch_concurrency = 0;
        o.enable_crc64 = crc;
        fs = &make_fs(o);
    }
    // An object put behind the file system's back; a storage class goes with
    // the put as its header.
    void seed(const std::string& path, const std::string& data, const std::string& storage_class = "") {
        if (storage_class.empty()) return put(path.substr(1), data);
        ObjStoreOptions o = options("", true);
        o.custom_headers.emplace_back("x-zel-storage-class", storage_class);
        ZelStore* store = make_store(o);
        iovec iov{const_cast<char*>(data.data()), data.size()};
        ASSERT_EQ(on([&] { return store->put_object(path, &iov, 1, nullptr, 0644); }), ssize_t(data.size()));
    }
    // The object's bytes, or "<missing>".
    std::string object(const std::string& path) { return get(path.substr(1)); }

    size_t mark() const { return request_mark(); }
    std::vector<std::string> requests_since(size_t from) const { return request_words(from); }

    TreeFs* fs = nullptr;

    // A file inode as a lookup of an object of `size` bytes leaves it.
    FileInode* file(const std::string& name, int64_t size = 0) {
        auto* inode = static_cast<FileInode*>(fs->add(fs->root(), name, INODE_FILE));
        inode->size = size;
        return inode;
    }
    // Writes data at offset in pieces of at most 1 MiB, as the kernel hands
    // them on; the first failure, else the bytes written.
    ssize_t write(IWriter* w, const std::string& data, int64_t offset, const std::string* path = nullptr) {
        const std::string fallback = "";
        size_t done = 0;
        while (done < data.size()) {
            const size_t n = std::min<size_t>(MiB, data.size() - done);
            const ssize_t r = w->pwrite(n, offset + int64_t(done), data.data() + done, nullptr, path ? path : &fallback);
            if (r < 0) return r;
            done += size_t(r);
        }
        return ssize_t(done);
    }
};

}  // namespace ZelFileSystem::testing
