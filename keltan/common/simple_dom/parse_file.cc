// Parsing whole files: the document owns the buffer that the file was read
// into.

#include <fcntl.h>

#include <cstdlib>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom.h"
#include "keltan/fs/file.h"
#include "keltan/fs/filesystem.h"
#include "keltan/fs/localfs.h"

namespace keltan::SimpleDOM {

namespace {
constexpr size_t MAX_FILE_SIZE = size_t(1) << 30;
constexpr size_t FIRST_BUFFER = 1024;
}  // namespace

Node parse_file(keltan::fs::IFile* file, int flags) {
    auto content = file->readall(MAX_FILE_SIZE, FIRST_BUFFER);
    if (content.size <= 0) {
        free(content.ptr);
        return {};
    }
    // On failure parse releases the buffer, as the hand-over flag asks.
    return parse(static_cast<char*>(content.ptr), content.size,
                 flags | FLAG_FREE_TEXT_IF_PARSING_FAILED | FLAG_FREE_TEXT_WITH_DOCUMENT);
}

Node parse_file(const char* path, int flags, keltan::fs::IFileSystem* fs) {
    std::unique_ptr<keltan::fs::IFile> file(
        fs ? fs->open(path, O_RDONLY)
           : open_localfile_adaptor(path, O_RDONLY, 0644, keltan::fs::ioengine_psync));
    if (!file) LOG_ERRNO_RETURN(0, Node(), "failed to open file ", path);
    return parse_file(file.get(), flags);
}

}  // namespace keltan::SimpleDOM
