/*
 * Compares dotted versions component by component as text, without converting to integers; the
 * first difference decides. The kernel check passes the leading part of uname's release through
 * the same comparison.
 */
#include "keltan/common/version.h"

#include <sys/utsname.h>

#include <cctype>

#include "keltan/common/alog.h"
#include "keltan/common/estring.h"

int version_compare(std::string_view a, std::string_view b, int& result) {
    constexpr charset dot(".");
    auto ta = estring_view(a).split(dot);
    auto tb = estring_view(b).split(dot);
    estring_view x, y;
    while (true) {
        bool has_x = ta.next(x);
        bool has_y = tb.next(y);
        if (!has_x || !has_y) {
            // Equal so far: the longer text has more components, so is newer.
            result = static_cast<int>(a.size()) - static_cast<int>(b.size());
            return 0;
        }
        if (!isdigit(static_cast<unsigned char>(x[0])) || !isdigit(static_cast<unsigned char>(y[0])))
            return -1;
        // More digits count as the larger number, so 5.10 is newer than 5.9 although "1" sorts
        // before "9". Text order decides only between equal lengths.
        if (x.size() != y.size()) {
            result = static_cast<int>(x.size()) - static_cast<int>(y.size());
            return 0;
        }
        result = x.compare(y);
        if (result != 0) return 0;
    }
}

int kernel_version_compare(std::string_view version, int& result) {
    struct utsname name = {};
    uname(&name);
    estring_view release(name.release);
    estring_view number;
    // Cuts the release at its first "-": "5.15.0-91-generic" is compared as "5.15.0", which is
    // newer than "5.15".
    release.split(charset("-")).next(number);
    if (version_compare(number, version, result) < 0)
        LOG_ERRNO_RETURN(0, -1, "Unable to detect kernel version, ", ALogStringPChar{name.release});
    return 0;
}
