#pragma once
// Readers of files under random write. While the file has unflushed writes,
// a read is served under the inode's lock chunk by chunk: a staged chunk from
// the staging file, any other from the stored object and, past the stored
// size, as zeros. A clean file is read from the store; the cached reader
// then makes sure that every refill still reads the version it expects, since
// a flush or another client may have put a new one.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "src/fs/read/zel_cached_reader.h"
#include "src/fs/read/zel_reader.h"

namespace ZelFileSystem {

// The bytes of [offset, offset + count) of a file with a random-write
// context, cut at the inode's size; clean chunks are read from `key`. Bytes or
// a negative errno (logged). Runs with the inode locked shared.
ssize_t read_chunks_randwrite(ZelFs* fs, FileInode* inode, void* buf, size_t count, off_t offset,
                              const std::string& key);

class ZelRandWriterDirectReader : public ZelDirectReader {
public:
    using ZelDirectReader::ZelDirectReader;

    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;
};

// Serves even its clean reads under the inode's lock, so that a write or a
// flush never changes the object or the cache under a refill.
class ZelRandWriterCachedReader : public ZelCachedReader {
public:
    using ZelCachedReader::ZelCachedReader;

    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;
    // kObjectNotFound when the key is gone, kEtagMismatch when the store
    // answers with another ETag than the reader expects.
    ssize_t do_verified_refill_get(IObjStore* store, const iovec* iov, int iovcnt, off_t offset,
                                   std::string* response_etag) override;
};

}  // namespace ZelFileSystem
