#pragma once
// The state that all random writers of one file share: an unlinked local
// staging file holding written bytes at their file offsets, and the chunks of
// the file whose current bytes are in it. Every other chunk is still the
// stored object at upload_path (zeros from remote_size on). The readers of a
// file under random write read the same structure under the inode's lock.

#include <cstdint>
#include <string>
#include <unordered_set>

namespace ZelFileSystem {

class RandomWriteContext {
public:
    bool is_staged(uint64_t chunk) const { return staged_chunks.count(chunk) != 0; }

    int staging_fd = -1;
    uint64_t chunk_size = 0;
    std::unordered_set<uint64_t> staged_chunks;
    // The size of the stored version that unstaged chunks come from.
    uint64_t remote_size = 0;
    std::string upload_path;
    int writer_count = 0;
    // Disk bytes of the staging file at its last measurement (blocks x 512).
    int64_t staged_bytes = 0;
};

}  // namespace ZelFileSystem
