#pragma once
// Readers of files stored in the emulator, over a memory cache of their own
// or one they are given, with their cache's insides in view; what a read
// returns and which ranges the store was asked for.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/thread/thread.h"
#include "src/fs/read/mem_cache.h"
#include "src/fs/read/zel_cached_reader.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {

inline constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

inline std::string range_header(uint64_t from, uint64_t to_excl) {
    return "bytes=" + std::to_string(from) + "-" + std::to_string(to_excl - 1);
}

// The reader with its cache's insides in view.
class ProbedReader : public ZelCachedReader {
public:
    using ZelCachedReader::ZelCachedReader;
    keltan::RangeLock* range_lock() { return handle_->range_lock; }
    ICacheStore* cache_store() { return handle_->store; }
};

class CachedReadTest : public testing::ZelsimKeltanFsTest {
protected:
    void TearDown() override {
        readers_.clear();
        ZelsimKeltanFsTest::TearDown();
    }

    static ZelFsOptions options(uint64_t block = MiB, uint64_t chunk = 8 * MiB) {
        ZelFsOptions o;
        o.read_block_size = block;
        o.prefetch_chunk_size = chunk;
        return o;
    }
    void make(const ZelFsOptions& o = options()) { fs = &make_fs(o); }

    // A file inode under the root as the core saw it.
    FileInode* file(std::string_view name, int64_t size, std::string etag = "") {
        auto* f = static_cast<FileInode*>(fs->add(fs->root(), name, INODE_FILE));
        f->size = size;
        f->etag = std::move(etag);
        return f;
    }
    // The ETag the store gives the object now.
    std::string etag_of(const std::string& key) {
        std::string etag;
        char byte;
        const ssize_t r = fs->call_store([&](IObjStore* store) {
            const iovec iov{&byte, 1};
            return store->get_object_range("/" + key, &iov, 1, 0, &etag);
        });
        EXPECT_EQ(r, 1);
        return etag;
    }
    // A reader of the file over `cache`, or over a private memory cache.
    ProbedReader* reader(FileInode* f, std::shared_ptr<ICache> cache = {}) {
        if (!cache) cache = std::make_shared<BlockCache>(fs->read_pool());
        const std::string path = "/" + f->name;
        CacheHandle* handle = cache->get(path, f->etag, uint64_t(f->size));
        readers_.push_back(std::make_unique<ProbedReader>(fs, path, f, std::move(cache), handle));
        return readers_.back().get();
    }
    // What one read gives: the bytes, or "error N".
    static std::string read(IReader* r, size_t count, off_t offset) {
        std::string out(count, '\0');
        const ssize_t n = r->pread(out.data(), count, offset);
        if (n < 0) return "error " + std::to_string(n);
        out.resize(size_t(n));
        return out;
    }
    // A read of 4096 bytes at `offset` on a keltan thread of its own.
    struct ReadJob {
        ProbedReader* reader;
        off_t offset;
        std::string got;
    };
    static keltan::join_handle* start_read(ReadJob* job) {
        auto* th = keltan::thread_create(
            [](void* arg) -> void* {
                auto* j = static_cast<ReadJob*>(arg);
                j->got = read(j->reader, 4096, j->offset);
                return nullptr;
            },
            job);
        return keltan::thread_enable_join(th);
    }
    std::vector<std::string> get_ranges_after(size_t mark) {
        std::vector<std::string> out;
        for (const auto& r : requests_after(mark, "GET")) out.push_back(r.range);
        return out;
    }

    testing::TreeFs* fs = nullptr;
    std::vector<std::unique_ptr<ProbedReader>> readers_;
};

}  // namespace ZelFileSystem
