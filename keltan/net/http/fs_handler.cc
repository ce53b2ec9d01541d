#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "keltan/common/alog.h"
#include "keltan/fs/file.h"
#include "keltan/fs/filesystem.h"
#include "keltan/net/http/server.h"

namespace keltan::net::http {
namespace {

// Hands a request's query text to the file it opens.
constexpr int kQueryIoctl = 0x0F02;
constexpr uint64_t kNotGiven = -1;

// True when `path` names a ".." component, which could climb out of the root.
bool climbs(std::string_view path) {
    while (!path.empty()) {
        size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Opens `path` read-only, refusing a path that climbs with ".." or passes
// through a symbolic link, either of which could lead out of the root.
keltan::fs::IFile* open_confined(keltan::fs::IFileSystem* fs, std::string_view path) {
    if (climbs(path)) {
        errno = EACCES;
        return nullptr;
    }
    std::string name(path);
    for (size_t end = name.find('/', 1); end != std::string::npos; end = name.find('/', end + 1)) {
        name[end] = '\0';
        struct stat st;
        int r = fs->lstat(name.c_str(), &st);
        name[end] = '/';
        if (r < 0) return nullptr;
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return nullptr;
        }
    }
    return fs->open(name.c_str(), O_RDONLY | O_NOFOLLOW);
}

int empty_answer(Response& response, uint16_t code) {
    response.set_result(code);
    response.headers.insert("Content-Length", "0");
    return 0;
}

class FsHandler : public HTTPHandler {
public:
    explicit FsHandler(keltan::fs::IFileSystem* fs) : fs_(fs) {}

    int handle_request(Request& request, Response& response, std::string_view pattern) override {
        LOG_DEBUG("enter fs handler");
        int ret = serve(request, response, pattern);
        LOG_DEBUG("leave fs handler");
        return ret;
    }

private:
    int serve(Request& request, Response& response, std::string_view pattern);

    keltan::fs::IFileSystem* fs_;
};

int FsHandler::serve(Request& request, Response& response, std::string_view pattern) {
    std::string_view path = request.target(), query;
    if (size_t mark = path.find('?'); mark != std::string_view::npos) {
        query = path.substr(mark + 1);
        path = path.substr(0, mark);
    }
    // The pattern's final "/" stays as the root of the served path.
    if (!pattern.empty()) path.remove_prefix(std::min(pattern.size() - 1, path.size()));
    LOG_DEBUG("", NamedValue("filename", path));

    std::unique_ptr<keltan::fs::IFile> file(open_confined(fs_, path));
    if (!file) {
        empty_answer(response, 404);
        LOG_ERROR_RETURN(0, 0, "open file ", path, " failed");
    }
    // Files that do not take queries fail this, and are served all the same.
    if (!query.empty()) file->ioctl(kQueryIoctl, std::string(query).c_str());

    struct stat st;
    if (file->fstat(&st) < 0) {
        empty_answer(response, 404);
        LOG_ERROR_RETURN(0, 0, "stat file ", path, " failed");
    }
    // A directory opens, but its size is no body that can be read.
    if (!S_ISREG(st.st_mode)) {
        empty_answer(response, 404);
        LOG_ERROR_RETURN(EISDIR, 0, "stat file ", path, " failed");
    }

    uint64_t size = st.st_size;
    uint64_t last = size - 1;  // all bits set for an empty file
    auto [start, end] = request.headers.range();
    if (start == kNotGiven) {
        // bytes=-N: the last N bytes.
        start = end > size ? 0 : size - end;
        end = last;
    } else {
        end = end == kNotGiven ? last : std::min(end, last);
    }
    // An empty file has only the range that starts at 0, answered whole.
    if (size == 0 ? start > 0 : end < start) {
        empty_answer(response, 416);
        LOG_ERROR_RETURN(0, 0, "invalid request range ", path);
    }

    uint64_t length = end - start + 1;
    if (length == size) {
        response.set_result(200);
    } else {
        response.set_result(206);
        char range[64];
        int n = snprintf(range, sizeof(range), "bytes %lu-%lu/%lu", start, end, size);
        if (n > 0 && n < static_cast<int>(sizeof(range))) response.headers.insert("Content-Range", range);
    }
    char digits[24];
    char* p = digits;
    buf_append(p, length);
    response.headers.insert("Content-Length", std::string_view(digits, p - digits));
    if (request.verb() == Verb::HEAD) return 0;

    if (file->lseek(start, SEEK_SET) < 0) LOG_ERRNO_RETURN(0, -1, "seek file ", path, " failed");
    ssize_t copied = response.write_stream(file.get(), length);
    if (copied < 0) return -1;
    // A file that shrank under the copy leaves the body short of its
    // announced length: only ending the connection tells the client.
    if (static_cast<uint64_t>(copied) != length) LOG_ERROR_RETURN(EIO, -1, "file ", path, " ended early");
    return 0;
}

}  // namespace

HTTPHandler* new_fs_handler(keltan::fs::IFileSystem* fs) {
    return new FsHandler(fs);
}

}  // namespace keltan::net::http
