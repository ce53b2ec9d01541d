#pragma once
// A flag file: mount options one a line, read whole before any is set.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct FlagFile {
    std::string text;
    // Which file it is, however it was named: a file that includes itself,
    // directly or through others, is found by these.
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads the regular file at `path` into `out`; anything else (a FIFO or a
// device would block the start or never end) is refused. False with `why`
// set to the reason.
bool read_flag_file(const std::string& path, FlagFile* out, std::string* why);

// Calls `line` with the number (from 1) and the text of each line of `text`
// that is neither blank nor a "#" comment, without its leading white space
// and its line end ("\n", "\r\n" or "\r"); stops at the first call that
// returns false and returns false then. Linear in the size of `text`.
bool for_each_flag_line(std::string_view text, const std::function<bool(size_t, std::string_view)>& line);
