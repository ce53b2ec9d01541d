// SDK error codes to negative errno values. Codes not listed here, negative
// ones included, are I/O errors.

#include <cerrno>

#include "store/hdfs_store.h"

namespace ZelFileSystem {

namespace {

// Both ends are inclusive; a single code has first equal to last.
struct CodeRange {
    int first;
    int last;
    int result;
};

// Rows must stay ascending and must not overlap, because the lookup stops at the first row that
// starts above the code. Gaps are meaningful: 1007 lies past 1005-1006 and before 1008, so it
// becomes -EIO.
constexpr CodeRange kCodeTable[] = {
    {0, 0, 0},
    {1000, 1002, -EINVAL},
    {1003, 1003, -ENOSPC},
    {1004, 1004, -ENOMEM},
    {1005, 1006, -EINVAL},
    {1008, 1009, -EINVAL},
    {2000, 2001, -ECONNREFUSED},
    {2002, 2002, -ETIMEDOUT},
    {2003, 2003, -ECONNREFUSED},
    {3001, 3001, -ENOENT},
    {3002, 3002, -EFBIG},
    {3003, 3003, -ENAMETOOLONG},
    {3004, 3004, -EDQUOT},
    {3008, 3008, -EHOSTUNREACH},
    {3009, 3009, -EFBIG},
    {4000, 4001, -EOPNOTSUPP},
    {4101, 4107, -EINVAL},
    {4108, 4108, -EACCES},
    {4109, 4109, -ENOTEMPTY},
    {4110, 4110, -ENOTDIR},
    {4111, 4111, -EEXIST},
    {4112, 4112, -EINVAL},
    {4114, 4114, -EINVAL},
    {4117, 4118, -ETIMEDOUT},
    {4119, 4119, -EISDIR},
    {4120, 4120, -EINVAL},
    {4121, 4121, -EACCES},
    {4122, 4122, -EAGAIN},
    {4123, 4123, -EROFS},
    {4124, 4124, -ENOTEMPTY},
    // The SDK reports this one although the call did what was asked.
    {4126, 4126, 0},
    {4127, 4127, -EINVAL},
    {4128, 4128, -EAGAIN},
    {4129, 4129, -EEXIST},
    {4130, 4135, -EINVAL},
    {4200, 4202, -ENODATA},
    {4300, 4300, -EAGAIN},
    {5000, 5003, -EACCES},
    {5101, 5103, -EACCES},
    {5201, 5205, -EACCES},
    {5301, 5302, -EINVAL},
    {5401, 5403, -EINVAL},
    {6400, 6400, -EINVAL},
    {6403, 6403, -EACCES},
    {6404, 6404, -ENOENT},
    {6405, 6405, -EOPNOTSUPP},
    {6409, 6409, -EEXIST},
    {6411, 6412, -EINVAL},
    {6416, 6416, -EINVAL},
};

}  // namespace

// A result of 0 does not prove that the code was 0, since 4126 maps there too; mrv_result_of turns
// that case into -EIO for callers that need an output.
int mrv_error_code_to_posix(int code) {
    for (const CodeRange& r : kCodeTable) {
        // A negative code leaves at the very first row, which starts at 0. A row added out of
        // order would be missed: 1003 placed after 2000 would end here.
        if (code < r.first) break;  // ascending table
        if (code <= r.last) return r.result;
    }
    // Reached from a gap, from a negative code, or after the last row for codes above 6416.
    return -EIO;
}

}  // namespace ZelFileSystem
