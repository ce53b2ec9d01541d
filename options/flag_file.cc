/*
 * Reads a flag file whole into memory and splits such text into numbered option lines. The two
 * steps are separate, so a read error is known before a line is handed out.
 */
#include "options/flag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/common/utils.h"

bool read_flag_file(const std::string& path, FlagFile* out, std::string* why) {
    // Opening a FIFO for reading blocks until a writer comes, unless non-blocking.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    // Zeroed, so that device and inode are 0 rather than garbage when fstat fails. The check uses
    // the open descriptor, so it covers the very file that is read.
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        ok = false;
    }
    out->text.clear();
    out->device = st.st_dev;
    out->inode = st.st_ino;
    char buf[65536];
    // A read may return less than asked, so only 0 means the end; an interrupted one is simply
    // repeated.
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out->text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *why = strerror(errno);
            ok = false;
        }
    }
    close(fd);
    return ok;
}

bool for_each_flag_line(std::string_view text, const std::function<bool(size_t, std::string_view)>& line) {
    size_t number = 0;
    for (size_t from = 0; from < text.size();) {
        ++number;
        size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view body = text.substr(from, end - from);
        const bool carriage_return = end < text.size() && text[end] == '\r';
        from = end + 1;
        if (carriage_return && from < text.size() && text[from] == '\n') ++from;
        while (!body.empty() && is_white_space(body.front())) body.remove_prefix(1);
        if (body.empty() || body.front() == '#') continue;
        if (!line(number, body)) return false;
    }
    return true;
}
