#pragma once
// Bytes of test files: a pattern that tells offsets apart, whole files
// written and read with plain system calls, and shell lines run over them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelfs::testing {

// `n` bytes that differ from one offset to the next and with `salt`.
inline std::string byte_pattern(int64_t n, char salt = 0) {
    std::string s(size_t(n), '\0');
    for (int64_t i = 0; i < n; ++i) s[size_t(i)] = char((i * 131 + i / 4093 + salt) & 0xff);
    return s;
}

// Lays data over model at offset, growing it with zeros as a file grows.
inline void overlay(std::string& model, const std::string& data, uint64_t offset) {
    if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
    model.replace(offset, data.size(), data);
}

// Writes `data` as the whole file (made or truncated); whether all went.
inline bool write_whole_file(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return ::close(fd) == 0 && done == data.size();
}

// The file's bytes, opened read-only with `flags` added; "<missing>" when
// there is none, "<error text>" when it cannot be opened.
inline std::string read_whole_file(const std::string& path, int flags = 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return errno == ENOENT ? "<missing>" : "<" + std::string(strerror(errno)) + ">";
    std::string data;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) data.append(buf, size_t(n));
    ::close(fd);
    return data;
}

// All of a file through a descriptor, from offset 0 on, by pread.
inline std::string pread_all(int fd) {
    std::string out, buf(1 << 20, '\0');
    for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), off_t(out.size()))) > 0;) out.append(buf, 0, size_t(n));
    return out;
}

// A path quoted for the shell; tests use it only on paths of their own.
inline std::string shell_quoted(const std::string& path) {
    return "'" + path + "'";
}

// Runs a shell line built from the test's own paths; its exit status, -1
// when a signal ended it. The shell's 127 (a program not found) fails the
// test with a word on how to install it.
inline int run_shell(const std::string& line) {
    const int status = std::system(line.c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127) ADD_FAILURE() << "a program this line runs is not installed (scripts/setup installs every "
                                      "program the tests run): " << line;
    return code;
}

}  // namespace zelfs::testing
